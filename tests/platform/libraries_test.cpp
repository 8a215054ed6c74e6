/*
 * Checks the platform's library loader inside a temporary machine root. It covers where a bare DLL
 * name is searched, in which order and regardless of case, how explicit paths resolve, which
 * inputs fail and leave an error message, how exports are looked up, and that reference-counted
 * release runs a library's unload code. Fixture libraries are prebuilt shared objects copied under
 * DLL-style names; their libraryMarker() export tells which copy was loaded. For each test the
 * fixture moves the process into drive_c/work and replaces PATH, and its destructor restores both.
 * The last test swaps the process-wide loader with setLibraries and restores the default by
 * passing nullptr.
 */
#include "platform/libraries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempMachine;

using MarkerFunction = int (*)();
using WatchFunction = void (*)(int*);

// Build of the fixture library whose libraryMarker() returns `marker`.
std::string fixtureLibrary(int marker) {
  // Each marker has its own build in the test binary directory, so copies stay distinguishable
  // after renaming; marker 3 gives binDir + "/libsn_fixture_library_3.so".
  return TempMachine::binDir() + "/libsn_fixture_library_" + std::to_string(marker) + ".so";
}

class LibrariesTest : public ::testing::Test {
 protected:
  // The working directory and PATH are saved before they are changed, so the destructor can put
  // back the process state that later tests share.
  LibrariesTest() : previousDir_(fs::current_path()) {
    if (const char* path = std::getenv("PATH")) previousPath_ = path;
    machine.makeDirs("drive_c/work");
    machine.makeDirs("elsewhere");
    fs::current_path(machine.path("drive_c/work"));
    // PATH starts with a directory that does not exist, so the search has to skip it and still
    // reach "elsewhere" as the last place looked.
    setenv("PATH", ("/nonexistent-dir:" + machine.path("elsewhere")).c_str(), 1);
  }
  ~LibrariesTest() override {
    fs::current_path(previousDir_);
    setenv("PATH", previousPath_.c_str(), 1);
  }

  // overwrite_existing lets a test place a copy at a path that already holds one without failing.
  void place(int marker, const std::string& relative) {
    fs::copy_file(fixtureLibrary(marker), machine.path(relative), fs::copy_options::overwrite_existing);
  }

  // The marker of the library that `name` loads, 0 when it does not load.
  int markerOf(std::string_view name) {
    LibraryHandle library = libs.load(name);
    if (library == nullptr) return 0;
    // A library that loads but lacks the export gives -1, which keeps it apart from the 0 of a
    // failed load.
    auto marker = reinterpret_cast<MarkerFunction>(libs.findExport(library, "libraryMarker"));
    int value = marker != nullptr ? marker() : -1;
    // Released on every call, so no reference outlives the check and the next lookup searches
    // again.
    libs.release(library);
    return value;
  }

  TempMachine machine;
  Libraries& libs = libraries();

 private:
  fs::path previousDir_;
  std::string previousPath_;
};

TEST_F(LibrariesTest, ABareNameFollowsTheSafeOrder) {
  struct Place {
    int marker;
    std::string relative;
  };
  // System directory, Windows directory, current directory, PATH; each file
  // spelled differently from the name asked for.
  const std::vector<Place> places = {
      {1, "drive_c/WINDOWS/system32/Marker.dll"},
      {2, "drive_c/WINDOWS/MARKER.DLL"},
      {3, "drive_c/work/marker.dll"},
      {4, "elsewhere/Marker.Dll"},
  };
  // Each pass removes the copy that just won, so the next place in the order must win next: 1,
  // then 2, 3 and 4, each found despite the differing case.
  for (const auto& p : places) place(p.marker, p.relative);
  for (const auto& p : places) {
    EXPECT_EQ(markerOf("marker.DLL"), p.marker) << p.relative;
    fs::remove(machine.path(p.relative));
  }
  // With all four copies gone the load fails, and the error message names the file that was asked
  // for.
  EXPECT_EQ(markerOf("marker.dll"), 0);
  EXPECT_NE(libs.lastError().find("marker.dll"), std::string::npos) << libs.lastError();
}

TEST_F(LibrariesTest, TheProgramDirectoryComesFirst) {
  // The pid in the name keeps runs that happen at the same time from sharing one file in the
  // program directory.
  std::string name = "sn-marker-" + std::to_string(::getpid()) + ".dll";
  // /proc/self/exe resolves to the running test binary, whose directory counts as the program
  // directory.
  fs::path inProgramDir = fs::canonical("/proc/self/exe").parent_path() / name;
  fs::copy_file(fixtureLibrary(2), inProgramDir, fs::copy_options::overwrite_existing);
  place(1, "drive_c/WINDOWS/system32/" + name);
  int marker = markerOf(name);
  // Removed before the check because this directory lies outside the temporary machine and would
  // otherwise keep the copy.
  fs::remove(inProgramDir);
  EXPECT_EQ(marker, 2);
}

TEST_F(LibrariesTest, APathIsLoadedAsItStands) {
  place(1, "drive_c/WINDOWS/system32/Marker.dll");
  place(2, "drive_c/work/Marker.dll");
  // C: maps to drive_c, and path components match regardless of case.
  EXPECT_EQ(markerOf("C:\\windows\\SYSTEM32\\marker.dll"), 1);
  // A relative path resolves from the current directory, drive_c/work.
  EXPECT_EQ(markerOf(".\\marker.dll"), 2);
  // ".." climbs from drive_c/work to drive_c.
  EXPECT_EQ(markerOf("..\\Windows\\System32\\Marker.dll"), 1);
  // No copy lies directly in drive_c/WINDOWS, so an explicit path there loads nothing instead of
  // falling back to a search.
  EXPECT_EQ(markerOf("C:\\WINDOWS\\Marker.dll"), 0);
}

TEST_F(LibrariesTest, WhatIsNotALibraryDoesNotLoad) {
  machine.writeFile("drive_c/work/Broken.dll", "not an ELF file");
  // The cases are a file that is not ELF, an empty name, a directory, an absent file and a drive
  // other than C:; each must fail and set a message.
  for (std::string_view name : {"Broken.dll", "", "work", "Missing.dll", "D:\\Marker.dll"}) {
    EXPECT_EQ(libs.load(name), nullptr) << name;
    EXPECT_FALSE(libs.lastError().empty()) << name;
  }
  place(1, "drive_c/work/Marker.dll");
  // The name carries an embedded NUL; it is refused even though the part before the NUL names a
  // library that exists.
  EXPECT_EQ(libs.load(std::string_view("Marker.dll\0x", 12)), nullptr);
}

TEST_F(LibrariesTest, ExportsAreFoundByNameOnly) {
  place(1, "drive_c/work/Marker.dll");
  LibraryHandle library = libs.load("Marker.dll");
  ASSERT_NE(library, nullptr);
  EXPECT_NE(libs.findExport(library, "libraryMarker"), nullptr);
  EXPECT_EQ(libs.findExport(library, "noSuchExport"), nullptr);
  EXPECT_EQ(libs.findExport(library, nullptr), nullptr);
  // A null library must not fall back to the process's own symbols.
  EXPECT_EQ(libs.findExport(nullptr, "malloc"), nullptr);
  libs.release(library);
  // Releasing null must not fail or touch anything.
  libs.release(nullptr);
}

TEST_F(LibrariesTest, UnloadCodeRunsWhenTheLastReferenceIsReleased) {
  place(3, "drive_c/work/Marker.dll");
  LibraryHandle first = libs.load("Marker.dll");
  // A second load under another spelling adds a reference to the same library, so two releases are
  // needed.
  LibraryHandle second = libs.load("marker.dll");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto watch = reinterpret_cast<WatchFunction>(libs.findExport(first, "watchUnload"));
  ASSERT_NE(watch, nullptr);
  int unloaded = 0;
  // watchUnload gives the library an int to write when it unloads; the marker-3 fixture writes 3,
  // so 0 means it is still loaded.
  watch(&unloaded);
  libs.release(first);
  EXPECT_EQ(unloaded, 0) << "still referenced";
  libs.release(second);
  EXPECT_EQ(unloaded, 3);
}

TEST_F(LibrariesTest, AReleasedHandleIsNeitherSearchedNorReleasedAgain) {
  place(3, "drive_c/work/Marker.dll");
  LibraryHandle library = libs.load("Marker.dll");
  ASSERT_NE(library, nullptr);
  int unloaded = 0;
  reinterpret_cast<WatchFunction>(libs.findExport(library, "watchUnload"))(&unloaded);
  libs.release(library);
  EXPECT_EQ(unloaded, 3);
  // After its last release the handle no longer reaches the library's exports.
  EXPECT_EQ(libs.findExport(library, "libraryMarker"), nullptr);
  libs.release(library);
  int stranger = 0;
  // Releasing an already released handle, or a pointer the loader never returned, must be ignored.
  libs.release(&stranger);
}

TEST_F(LibrariesTest, ALibraryUsingThePlatformStillUnloadsCompletely) {
  // This fixture calls into the platform itself, and that use must not pin it in memory.
  fs::copy_file(TempMachine::binDir() + "/libsn_fixture_platform_user.so", machine.path("drive_c/work/User.dll"));
  LibraryHandle library = libs.load("User.dll");
  ASSERT_NE(library, nullptr) << libs.lastError();
  auto use = reinterpret_cast<int (*)()>(libs.findExport(library, "usePlatform"));
  auto watch = reinterpret_cast<WatchFunction>(libs.findExport(library, "watchUnload"));
  ASSERT_NE(use, nullptr);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(use(), 3);
  int unloaded = 0;
  watch(&unloaded);
  libs.release(library);
  // The platform-user fixture writes 1 on unload, so 0 would mean it was never unloaded.
  EXPECT_EQ(unloaded, 1) << "the library stayed in memory";
}

// Refuses every load and leaves every other call to the wrapped loader.
class RefusingLibraries : public LibrariesWrapper {
 public:
  using LibrariesWrapper::LibrariesWrapper;
  LibraryHandle load(std::string_view) override { return nullptr; }
};

TEST_F(LibrariesTest, AReplacementServesTheProcessUntilTheDefaultIsRestored) {
  place(1, "drive_c/work/Marker.dll");
  // Wraps the current default, so the replacement still has a real loader behind it.
  RefusingLibraries refusing(&libraries());
  setLibraries(&refusing);
  EXPECT_EQ(libraries().load("Marker.dll"), nullptr);
  // nullptr puts the default loader back, and loads succeed again.
  setLibraries(nullptr);
  LibraryHandle library = libraries().load("Marker.dll");
  EXPECT_NE(library, nullptr);
  libraries().release(library);
}

}  // namespace
}  // namespace sn::platform
