// Where the program looks for its resources and help file: beside itself, as
// a build lays them out, or in share/snservice beside its bin/, as an
// installed system does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "diag/resources.h"
#include "platform/files.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

// The running program seen as SNDIAG lying in <root>/prefix/bin.
class ProgramInPrefix : public platform::FileSystemWrapper {
 public:
  ProgramInPrefix(platform::FileSystem* target, std::string programDirectory)
      : FileSystemWrapper(target), programDirectory_(std::move(programDirectory)) {}
  bool programDirectory(std::string* out) override {
    *out = programDirectory_;
    return true;
  }
  bool programFile(std::string* out) override {
    *out = programDirectory_ + "\\SNDIAG";
    return true;
  }

 private:
  std::string programDirectory_;
};

struct LookupCase {
  const char* name;
  bool beside;     // the build's layout: bin/resources and bin/SNDIAG.HLP
  bool installed;  // the installed layout: share/snservice/...
  bool expectInstalled;
};

class ResourceLookup : public ::testing::TestWithParam<LookupCase> {
 protected:
  void SetUp() override {
    machine_.makeDirs("prefix/bin");
    real_ = &platform::fileSystem();
    program_ = std::make_unique<ProgramInPrefix>(real_, real_->drivePath(machine_.path("prefix/bin")));
    platform::setFileSystem(program_.get());
  }
  void TearDown() override { platform::setFileSystem(nullptr); }

  testing::TempMachine machine_;
  platform::FileSystem* real_ = nullptr;
  std::unique_ptr<ProgramInPrefix> program_;
};

TEST_P(ResourceLookup, FindsTheResourcesAndHelpFileOfItsLayout) {
  const LookupCase& c = GetParam();
  if (c.beside) {
    machine_.writeFile("prefix/bin/resources/dialog101.dlg", "beside");
    machine_.writeFile("prefix/bin/SNDIAG.HLP", "beside");
  }
  if (c.installed) {
    machine_.writeFile("prefix/share/snservice/resources/dialog101.dlg", "installed");
    machine_.writeFile("prefix/share/snservice/SNDIAG.HLP", "installed");
  }
  const std::string where = c.expectInstalled ? "prefix/share/snservice" : "prefix/bin";
  EXPECT_EQ(defaultResourceDirectory(), machine_.path(where + "/resources"));
  EXPECT_EQ(defaultHelpFilePath(), machine_.path(where + "/SNDIAG.HLP"));
}

// A build's own files win; with none anywhere the build's place is named,
// so the error points where a build puts them.
INSTANTIATE_TEST_SUITE_P(Layouts, ResourceLookup,
                         ::testing::Values(LookupCase{"BuildTree", true, false, false},
                                           LookupCase{"Installed", false, true, true},
                                           LookupCase{"BothBesideWins", true, true, false},
                                           LookupCase{"NeitherNamesBeside", false, false, false}),
                         [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sn
