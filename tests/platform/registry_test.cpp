// The machine root's registry: key and value naming, exact data, buffer
// sizes, deletion, enumeration and a store the process may not write.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/failing_writes.h"
#include "tests/support/registry_dump.h"
#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each test gets a fresh temporary machine, and the process-wide registry follows its root.
class RegistryTest : public ::testing::Test {
 protected:
  Registry& reg = registry();

  RegKey create(std::string_view path) {
    RegKey key = 0;
    EXPECT_EQ(reg.createKey(path, &key), RegStatus::Ok) << path;
    return key;
  }

  // Creates the key when it is missing, writes one value and closes the key again.
  void set(std::string_view path, std::string_view name, RegType type, const Bytes& data) {
    RegKey key = create(path);
    EXPECT_EQ(reg.setValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size())),
              RegStatus::Ok);
    reg.closeKey(key);
  }

  // The value's type and bytes, read through a fresh read-only open.
  RegStatus get(std::string_view path, std::string_view name, RegType* type, Bytes* data) {
    RegKey key = 0;
    if (RegStatus st = reg.openKey(path, RegAccess::Read, &key); st != RegStatus::Ok) return st;
    // The first query, with null data, asks only for the size.
    std::uint32_t size = 0;
    RegStatus st = reg.queryValue(key, name, type, nullptr, &size);
    if (st == RegStatus::Ok) {
      // The buffer is filled with 0xEE so that any byte the query does not write would show in the
      // comparison.
      data->assign(size, 0xEE);
      st = reg.queryValue(key, name, type, data->data(), &size);
      // Trimmed to the count the second query reports.
      data->resize(size);
    }
    reg.closeKey(key);
    return st;
  }

  // Enumerates by index until a call fails, then requires that the failure is NoMoreItems, so any
  // other error fails the test instead of ending the list quietly.
  std::vector<std::string> subKeys(std::string_view path) {
    RegKey key = 0;
    EXPECT_EQ(reg.openKey(path, RegAccess::Read, &key), RegStatus::Ok) << path;
    std::vector<std::string> names;
    std::string name;
    while (reg.enumSubKey(key, static_cast<std::uint32_t>(names.size()), &name) == RegStatus::Ok) names.push_back(name);
    EXPECT_EQ(reg.enumSubKey(key, static_cast<std::uint32_t>(names.size()), &name), RegStatus::NoMoreItems);
    reg.closeKey(key);
    return names;
  }

  // The same index walk over values, which also fetches each value's type and data.
  std::vector<std::string> valueNames(std::string_view path) {
    RegKey key = 0;
    EXPECT_EQ(reg.openKey(path, RegAccess::Read, &key), RegStatus::Ok) << path;
    std::vector<std::string> names;
    std::string name;
    RegType type{};
    Bytes data;
    while (reg.enumValue(key, static_cast<std::uint32_t>(names.size()), &name, &type, &data) == RegStatus::Ok) {
      names.push_back(name);
    }
    reg.closeKey(key);
    return names;
  }

  // Declared after reg, so the machine root changes only after the registry reference is bound.
  testing::TempMachine machine;
};

TEST_F(RegistryTest, KeyPathsAreCaseInsensitiveAndToleratePathSeparators) {
  set("Software\\Maker\\Drivers", "sioDll", RegType::Sz, bytesOf("SNPORT.dll"));
  // Paths differ in case and have leading, trailing and doubled backslashes; all must reach the
  // same key.
  for (std::string_view path : {"software\\maker\\drivers", "SOFTWARE\\MAKER\\DRIVERS", "\\Software\\Maker\\Drivers",
                                "Software\\\\Maker\\Drivers\\", "\\\\Software\\Maker\\\\Drivers\\\\"}) {
    RegType type{};
    Bytes data;
    // Value names also match regardless of case: "SIODLL" finds "sioDll".
    EXPECT_EQ(get(path, "SIODLL", &type, &data), RegStatus::Ok) << path;
    EXPECT_EQ(data, bytesOf("SNPORT.dll")) << path;
  }
  // Creating the same key in another case adds nothing.
  reg.closeKey(create("SOFTWARE\\maker"));
  // An empty path opens the root, which holds only "Software", spelled as it was first created.
  EXPECT_EQ(subKeys(""), std::vector<std::string>{"Software"});
  EXPECT_EQ(subKeys("software"), std::vector<std::string>{"Maker"});
}

TEST_F(RegistryTest, ValueNamesKeepTheCaseOfTheirFirstWrite) {
  set("A\\B", "OptimalDT", RegType::Dword, {1, 0, 0, 0});
  set("a\\b", "OPTIMALDT", RegType::Dword, {2, 0, 0, 0});
  // The second write replaces the data, but the name keeps the spelling of its first write.
  EXPECT_EQ(valueNames("A\\B"), std::vector<std::string>{"OptimalDT"});
  RegType type{};
  Bytes data;
  ASSERT_EQ(get("A\\B", "optimaldt", &type, &data), RegStatus::Ok);
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
}

TEST_F(RegistryTest, DataAreStoredExactlyAsGiven) {
  const struct {
    RegType type;
    Bytes data;
  } cases[] = {
      {RegType::Sz, bytesOf("C:\\WINDOWS\\bg.bmp")},  // no terminator
      {RegType::Sz, bytesOf(std::string_view("abc\0", 4))},
      {RegType::Binary, {0, 1, 0, 0, 255, 0}},
      {RegType::Binary, {}},
      {RegType::Dword, {0x78, 0x56, 0x34, 0x12}},
      {RegType::None, {7}},
  };
  // Every case reuses the value "v", so each write also replaces the type of the one before.
  for (const auto& c : cases) {
    set("Values", "v", c.type, c.data);
    RegType type{};
    Bytes data;
    ASSERT_EQ(get("Values", "v", &type, &data), RegStatus::Ok);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
}

TEST_F(RegistryTest, TooSmallBufferReportsTheNeededSizeAndWritesNothing) {
  set("K", "BackgroundImage", RegType::Sz, bytesOf("0123456789"));
  RegKey key = 0;
  ASSERT_EQ(reg.openKey("K", RegAccess::Read, &key), RegStatus::Ok);
  Bytes buffer(9, 0xCC);
  std::uint32_t size = 9;
  // A 9-byte buffer for a 10-byte value gives MoreData, the needed size of 10 and an untouched
  // buffer.
  EXPECT_EQ(reg.queryValue(key, "BackgroundImage", nullptr, buffer.data(), &size), RegStatus::MoreData);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buffer, Bytes(9, 0xCC));

  // Null data asks the size only.
  size = 0;
  RegType type{};
  EXPECT_EQ(reg.queryValue(key, "BackgroundImage", &type, nullptr, &size), RegStatus::Ok);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, RegType::Sz);

  // A larger buffer gets the bytes and the exact count.
  buffer.assign(16, 0xCC);
  size = 16;
  EXPECT_EQ(reg.queryValue(key, "BackgroundImage", nullptr, buffer.data(), &size), RegStatus::Ok);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), bytesOf("0123456789"));
  // The byte after the 10 written keeps its 0xCC, so nothing is written beyond the count.
  EXPECT_EQ(buffer[10], 0xCC);
  reg.closeKey(key);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  set("A", "x", RegType::Dword, {1, 0, 0, 0});
  RegType type{};
  Bytes data;
  EXPECT_EQ(get("A\\Nope", "x", &type, &data), RegStatus::NotFound);
  EXPECT_EQ(get("A", "y", &type, &data), RegStatus::NotFound);
  // An empty name that was never set is NotFound like any other missing value.
  EXPECT_EQ(get("A", "", &type, &data), RegStatus::NotFound);
  RegKey key = create("A");
  EXPECT_EQ(reg.deleteValue(key, "y"), RegStatus::NotFound);
  // Deletion matches the name regardless of case: "X" removes "x".
  EXPECT_EQ(reg.deleteValue(key, "X"), RegStatus::Ok);
  EXPECT_EQ(get("A", "x", &type, &data), RegStatus::NotFound);
  reg.closeKey(key);
}

// Before anything is written there is no registry.db; only the root opens, and reads find nothing.
TEST_F(RegistryTest, WithoutAStoreOnlyTheRootKeyExistsAndReadsCreateNothing) {
  const std::string store = machine.path("registry.db");
  RegKey key = 0;
  EXPECT_EQ(reg.openKey("System", RegAccess::Read, &key), RegStatus::NotFound);
  ASSERT_EQ(reg.openKey("", RegAccess::Read, &key), RegStatus::Ok);
  std::uint32_t size = 0;
  EXPECT_EQ(reg.queryValue(key, "v", nullptr, nullptr, &size), RegStatus::NotFound);
  std::string name;
  EXPECT_EQ(reg.enumSubKey(key, 0, &name), RegStatus::NoMoreItems);
  EXPECT_EQ(reg.enumValue(key, 0, &name, nullptr, nullptr), RegStatus::NoMoreItems);
  // Reads, enumeration and failed opens must not create the store file.
  EXPECT_FALSE(std::filesystem::exists(store));

  // The root handle opened before the store existed serves the first write.
  RegKey root = 0;
  ASSERT_EQ(reg.openKey("\\", RegAccess::All, &root), RegStatus::Ok);
  const Bytes one{1};
  EXPECT_EQ(reg.setValue(root, "v", RegType::Binary, one.data(), 1), RegStatus::Ok);
  // The first write through the root handle creates the store file.
  EXPECT_TRUE(std::filesystem::exists(store));
  // The read handle opened before the store existed sees the new value.
  EXPECT_EQ(reg.queryValue(key, "v", nullptr, nullptr, &size), RegStatus::Ok);
  EXPECT_EQ(size, 1u);
  reg.closeKey(root);
  reg.closeKey(key);
}

TEST_F(RegistryTest, ReadOnlyStoreRefusesAllAccessAndWritesButServesReads) {
  set("Cal", "OptimalDC", RegType::Dword, {9, 0, 0, 0});
  // Opened for writing before the store turns read-only; its later writes show that permission is
  // checked on each call, not only when the key is opened.
  RegKey writer = create("Cal");
  const std::string store = machine.path("registry.db");
  ASSERT_EQ(chmod(store.c_str(), 0444), 0);

  RegKey key = 0;
  // Opening with All access is refused, even on the root, while reads are still served.
  EXPECT_EQ(reg.openKey("Cal", RegAccess::All, &key), RegStatus::AccessDenied);
  EXPECT_EQ(reg.openKey("", RegAccess::All, &key), RegStatus::AccessDenied);
  EXPECT_EQ(reg.createKey("Cal", &key), RegStatus::AccessDenied);
  EXPECT_EQ(reg.createKey("Other", &key), RegStatus::AccessDenied);
  EXPECT_EQ(reg.deleteKey("Cal"), RegStatus::AccessDenied);
  const Bytes one{1, 0, 0, 0};
  EXPECT_EQ(reg.setValue(writer, "OptimalDC", RegType::Dword, one.data(), 4), RegStatus::AccessDenied);
  EXPECT_EQ(reg.deleteValue(writer, "OptimalDC"), RegStatus::AccessDenied);

  RegType type{};
  Bytes data;
  EXPECT_EQ(get("Cal", "OptimalDC", &type, &data), RegStatus::Ok);
  EXPECT_EQ(data, (Bytes{9, 0, 0, 0}));

  // Writable again: the same handle writes.
  ASSERT_EQ(chmod(store.c_str(), 0644), 0);
  // After write permission is restored, the same handle writes again.
  EXPECT_EQ(reg.setValue(writer, "OptimalDC", RegType::Dword, one.data(), 4), RegStatus::Ok);
  reg.closeKey(writer);
}

TEST_F(RegistryTest, ReadHandleCannotWrite) {
  reg.closeKey(create("K"));
  RegKey key = 0;
  ASSERT_EQ(reg.openKey("K", RegAccess::Read, &key), RegStatus::Ok);
  const Bytes one{1};
  // A handle opened with Read access is refused every write, even on a writable store.
  EXPECT_EQ(reg.setValue(key, "v", RegType::Binary, one.data(), 1), RegStatus::AccessDenied);
  EXPECT_EQ(reg.deleteValue(key, "v"), RegStatus::AccessDenied);
  reg.closeKey(key);
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeSubtree) {
  set("Top\\Mid\\Leaf", "a", RegType::Binary, {1});
  set("Top\\Mid", "b", RegType::Binary, {2});
  set("Top\\Sibling", "c", RegType::Binary, {3});
  set("Topper", "d", RegType::Binary, {4});
  // A handle to the key that is about to be deleted.
  RegKey stale = create("Top\\Mid");

  // The path given to deleteKey also matches regardless of case.
  EXPECT_EQ(reg.deleteKey("top\\MID"), RegStatus::Ok);
  RegKey key = 0;
  EXPECT_EQ(reg.openKey("Top\\Mid", RegAccess::Read, &key), RegStatus::NotFound);
  EXPECT_EQ(reg.openKey("Top\\Mid\\Leaf", RegAccess::Read, &key), RegStatus::NotFound);
  EXPECT_EQ(subKeys("Top"), std::vector<std::string>{"Sibling"});
  EXPECT_EQ(valueNames("Topper"), std::vector<std::string>{"d"});

  // A handle to the deleted key neither reads nor writes anything.
  std::uint32_t size = 0;
  // The stale handle is still a handle, so calls on it give NotFound, not InvalidHandle.
  EXPECT_EQ(reg.queryValue(stale, "b", nullptr, nullptr, &size), RegStatus::NotFound);
  const Bytes one{1};
  EXPECT_EQ(reg.setValue(stale, "b", RegType::Binary, one.data(), 1), RegStatus::NotFound);
  std::string name;
  EXPECT_EQ(reg.enumSubKey(stale, 0, &name), RegStatus::NotFound);
  reg.closeKey(stale);

  // Recreated, the key starts empty.
  reg.closeKey(create("Top\\Mid"));
  EXPECT_TRUE(subKeys("Top\\Mid").empty());
  EXPECT_TRUE(valueNames("Top\\Mid").empty());

  EXPECT_EQ(reg.deleteKey("Top\\Mid\\Nope"), RegStatus::NotFound);
  // Deleting the root is refused, whether it is named by "" or by "\\".
  EXPECT_EQ(reg.deleteKey(""), RegStatus::AccessDenied);
  EXPECT_EQ(reg.deleteKey("\\"), RegStatus::AccessDenied);
}

TEST_F(RegistryTest, EnumerationIsInCaseInsensitiveNameOrder) {
  for (std::string_view name : {"b", "A", "C", "a1"}) reg.closeKey(create("E\\" + std::string(name)));
  // The order ignores case: "A" and "a1" come before "b", and "b" comes before "C".
  EXPECT_EQ(subKeys("E"), (std::vector<std::string>{"A", "a1", "b", "C"}));

  for (std::string_view name : {"Zed", "", "alpha", "Beta"}) set("E", name, RegType::Binary, {1});
  // The empty value name sorts first.
  EXPECT_EQ(valueNames("E"), (std::vector<std::string>{"", "alpha", "Beta", "Zed"}));

  RegKey key = 0;
  ASSERT_EQ(reg.openKey("E", RegAccess::Read, &key), RegStatus::Ok);
  std::string name;
  RegType type{};
  Bytes data{9, 9};
  // Index 2 in that order is "Beta"; the {9, 9} already in data is replaced by the stored {1}.
  ASSERT_EQ(reg.enumValue(key, 2, &name, &type, &data), RegStatus::Ok);
  EXPECT_EQ(name, "Beta");
  EXPECT_EQ(type, RegType::Binary);
  EXPECT_EQ(data, Bytes{1});
  // An index equal to the count of values gives NoMoreItems.
  EXPECT_EQ(reg.enumValue(key, 4, &name, &type, &data), RegStatus::NoMoreItems);
  reg.closeKey(key);
}

TEST_F(RegistryTest, UnknownAndClosedHandlesAreInvalid) {
  RegKey key = create("H");
  EXPECT_EQ(reg.closeKey(key), RegStatus::Ok);
  EXPECT_EQ(reg.closeKey(key), RegStatus::InvalidHandle);
  // 0 is never a valid handle.
  EXPECT_EQ(reg.closeKey(0), RegStatus::InvalidHandle);
  std::uint32_t size = 0;
  EXPECT_EQ(reg.queryValue(key, "v", nullptr, nullptr, &size), RegStatus::InvalidHandle);
  const Bytes one{1};
  EXPECT_EQ(reg.setValue(key, "v", RegType::Binary, one.data(), 1), RegStatus::InvalidHandle);
  std::string name;
  // A number the registry never issued is also rejected.
  EXPECT_EQ(reg.enumSubKey(key + 1000, 0, &name), RegStatus::InvalidHandle);
}

TEST_F(RegistryTest, FollowsTheMachineRootWhenItChanges) {
  set("Where", "root", RegType::Sz, bytesOf("first"));
  RegKey first = create("Where");
  {
    // A second temporary machine switches the root for the length of this block.
    testing::TempMachine second;
    RegType type{};
    Bytes data;
    EXPECT_EQ(get("Where", "root", &type, &data), RegStatus::NotFound);
    set("Where", "root", RegType::Sz, bytesOf("second"));
    // A handle from the other root does not reach into this one.
    std::uint32_t size = 0;
    // A handle from the first root is invalid while the second root is in use.
    EXPECT_EQ(reg.queryValue(first, "root", nullptr, nullptr, &size), RegStatus::InvalidHandle);
    EXPECT_TRUE(std::filesystem::exists(second.path("registry.db")));
  }
  RegType type{};
  Bytes data;
  ASSERT_EQ(get("Where", "root", &type, &data), RegStatus::Ok);
  // When the second machine goes away the first root is back, with its data and its handles.
  EXPECT_EQ(data, bytesOf("first"));
  EXPECT_EQ(reg.closeKey(first), RegStatus::Ok);
}

TEST_F(RegistryTest, WritesFailWhenTheMachineRootIsMissing) {
  const std::string missing = machine.path("no/such/root");
  // Points the registry at a directory that does not exist.
  setenv("SN_MACHINE", missing.c_str(), 1);
  RegKey key = 0;
  // Creating is a write, so it fails outright instead of creating the directory.
  EXPECT_EQ(reg.createKey("A", &key), RegStatus::Failure);
  EXPECT_EQ(reg.openKey("A", RegAccess::Read, &key), RegStatus::NotFound);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Restores the fixture's root for the rest of the test's teardown.
  setenv("SN_MACHINE", machine.root().c_str(), 1);
}

using testing::dumpStore;

// Joins count copies of unit; ("ab", 3) gives "ababab".
std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Builds a path of depth components; depth 3 gives "d\\d\\d".
std::string nestedPath(std::size_t depth) {
  std::string path = "d";
  for (std::size_t i = 1; i < depth; ++i) path += "\\d";
  return path;
}

TEST_F(RegistryTest, KeyPathsBeyondTheLimitsAreRefusedAndNothingIsWritten) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string path;
    bool fits;
  };
  // Names are limited to 255 characters, counted as characters not bytes, so 255 two-byte
  // characters fit. Depth is limited to 512 levels, and empty components do not count as levels.
  const std::vector<Case> cases = {
      {"255 characters", repeated("k", 255), true},
      {"256 characters", repeated("k", 256), false},
      {"255 two-byte characters", repeated("\xC3\xA9", 255), true},
      {"256 two-byte characters", repeated("\xC3\xA9", 256), false},
      {"a long name below a short one", "Parent\\" + repeated("k", 256), false},
      {"512 levels", nestedPath(512), true},
      {"513 levels", nestedPath(513), false},
      {"513 levels with empty components", "\\" + nestedPath(512) + "\\\\d\\", false},
      {"a NUL in a name", "Before\0After"s, false},
  };
  for (const Case& c : cases) {
    // A fresh machine per case, so a refused path must leave the store holding nothing, with a
    // dump of "[]\n".
    testing::TempMachine fresh;
    RegKey key = 0;
    if (c.fits) {
      EXPECT_EQ(reg.createKey(c.path, &key), RegStatus::Ok) << c.what;
      reg.closeKey(key);
      EXPECT_EQ(reg.openKey(c.path, RegAccess::Read, &key), RegStatus::Ok) << c.what;
      reg.closeKey(key);
      // keyPathProblem returns an empty text exactly for paths the registry accepts.
      EXPECT_EQ(keyPathProblem(c.path), "") << c.what;
      continue;
    }
    EXPECT_EQ(reg.createKey(c.path, &key), RegStatus::InvalidParameter) << c.what;
    EXPECT_EQ(reg.openKey(c.path, RegAccess::Read, &key), RegStatus::InvalidParameter) << c.what;
    EXPECT_EQ(reg.openKey(c.path, RegAccess::All, &key), RegStatus::InvalidParameter) << c.what;
    EXPECT_EQ(reg.deleteKey(c.path), RegStatus::InvalidParameter) << c.what;
    // A refused path must not have created any key along the way.
    EXPECT_EQ(dumpStore(reg), "[]\n") << c.what;
    EXPECT_NE(keyPathProblem(c.path), "") << c.what;
  }
}

TEST_F(RegistryTest, ValueNamesBeyondTheLimitsAreRefusedAndNothingIsWritten) {
  using namespace std::string_literals;
  set("Values", "Before", RegType::Sz, bytesOf("kept"));
  const std::string before = dumpStore(reg);
  struct Case {
    const char* what;
    std::string name;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"16,383 characters", repeated("v", 16383), true},
      {"16,384 characters", repeated("v", 16384), false},
      {"16,384 three-byte characters", repeated("\xE2\x82\xAC", 16384), false},
      {"a NUL after an existing name", "Before\0After"s, false},
      {"only a NUL", "\0"s, false},
  };
  const Bytes data = bytesOf("new");
  for (const Case& c : cases) {
    RegKey key = create("Values");
    const RegStatus expected = c.fits ? RegStatus::Ok : RegStatus::InvalidParameter;
    // A name that fits is set, queried and deleted again, so the store ends up as it was before in
    // every case.
    EXPECT_EQ(reg.setValue(key, c.name, RegType::Sz, data.data(), 3), expected) << c.what;
    std::uint32_t size = 0;
    EXPECT_EQ(reg.queryValue(key, c.name, nullptr, nullptr, &size), expected) << c.what;
    EXPECT_EQ(reg.deleteValue(key, c.name), expected) << c.what;
    reg.closeKey(key);
    EXPECT_EQ(dumpStore(reg), before) << c.what;
    EXPECT_EQ(valueNameProblem(c.name).empty(), c.fits) << c.what;
  }
  // The handle is checked before the name, as in every call.
  std::uint32_t size = 0;
  // Handle 0 together with an invalid name gives InvalidHandle, so the handle is checked before
  // the name.
  EXPECT_EQ(reg.setValue(0, "\0"s, RegType::Sz, data.data(), 3), RegStatus::InvalidHandle);
  EXPECT_EQ(reg.queryValue(0, "\0"s, nullptr, nullptr, &size), RegStatus::InvalidHandle);
  EXPECT_EQ(reg.deleteValue(0, "\0"s), RegStatus::InvalidHandle);
}

// The changes of one transaction, each checked, the first failure ending it.
RegStatus changeSeveralKeys(Registry& reg) {
  const Bytes data = bytesOf("data");
  const auto size = static_cast<std::uint32_t>(data.size());
  RegKey a = 0;
  RegKey b = 0;
  RegStatus st = reg.createKey("Txn\\A", &a);
  if (st == RegStatus::Ok) st = reg.setValue(a, "one", RegType::Binary, data.data(), size);
  if (st == RegStatus::Ok) st = reg.deleteValue(a, "old");
  if (st == RegStatus::Ok) st = reg.deleteKey("Txn\\Gone");
  if (st == RegStatus::Ok) st = reg.createKey("Txn\\B\\C", &b);
  if (st == RegStatus::Ok) st = reg.setValue(b, "two", RegType::Sz, data.data(), size);
  if (st == RegStatus::Ok) st = reg.setValue(a, "three", RegType::Dword, data.data(), size);
  // Handles are closed on every path, including after a failure, and a handle that was never set
  // stays 0 and is skipped.
  if (a != 0) reg.closeKey(a);
  if (b != 0) reg.closeKey(b);
  return st;
}

TEST_F(RegistryTest, ATransactionFailingAtAnyWriteLeavesTheStoreAsBefore) {
  set("Txn\\A", "old", RegType::Sz, bytesOf("old"));
  set("Txn\\Gone\\Deeper", "v", RegType::Sz, bytesOf("v"));
  const std::string before = dumpStore(reg);
  for (RegStatus failure : {RegStatus::Failure, RegStatus::Locked}) {
    int failFrom = 0;
    // Each pass lets one more write through before failures start; the first pass that succeeds
    // ends the loop.
    for (;; ++failFrom) {
      testing::FailingWrites failing(&reg, failFrom, failure);
      const RegStatus st = failing.transact([&] { return changeSeveralKeys(failing); });
      if (st == RegStatus::Ok) break;
      EXPECT_EQ(st, failure) << "failing from write " << failFrom;
      // After a failure at any point the store must match the dump taken before the transaction.
      ASSERT_EQ(dumpStore(reg), before) << "failing from write " << failFrom;
    }
    EXPECT_EQ(failFrom, 7);
    // After success, A holds one and three, C holds two, "old" and Txn\Gone are gone, and no other
    // values or keys remain.
    EXPECT_EQ(dumpStore(reg),
              "[]\n[Txn]\n[Txn\\A]\none:3:data\nthree:4:data\n[Txn\\B]\n[Txn\\B\\C]\ntwo:1:data\n");
    // Restores the starting state so the next failure status starts from the same store.
    reg.deleteKey("Txn");
    set("Txn\\A", "old", RegType::Sz, bytesOf("old"));
    set("Txn\\Gone\\Deeper", "v", RegType::Sz, bytesOf("v"));
    ASSERT_EQ(dumpStore(reg), before);
  }
}

TEST_F(RegistryTest, ATransactionWhoseBodyFailsOrThrowsStoresNothing) {
  set("Txn\\A", "old", RegType::Sz, bytesOf("old"));
  set("Txn\\Gone", "v", RegType::Sz, bytesOf("v"));
  const std::string before = dumpStore(reg);
  // A body that returns an error discards every change it made.
  EXPECT_EQ(reg.transact([&] {
              changeSeveralKeys(reg);
              return RegStatus::NotFound;
            }),
            RegStatus::NotFound);
  EXPECT_EQ(dumpStore(reg), before);
  EXPECT_THROW(reg.transact([&]() -> RegStatus {
                 changeSeveralKeys(reg);
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(dumpStore(reg), before);
  // A transaction inside one joins it: its changes go when the outer fails.
  EXPECT_EQ(reg.transact([&] {
              EXPECT_EQ(reg.transact([&] { return changeSeveralKeys(reg); }), RegStatus::Ok);
              return RegStatus::Failure;
            }),
            RegStatus::Failure);
  EXPECT_EQ(dumpStore(reg), before);
  // And after all that the registry writes as usual.
  set("After", "v", RegType::Sz, bytesOf("v"));
  EXPECT_NE(dumpStore(reg), before);
}

TEST_F(RegistryTest, ATransactionOnAReadOnlyStoreIsRefused) {
  set("Kept", "v", RegType::Sz, bytesOf("v"));
  const std::string before = dumpStore(reg);
  // With the store read-only the transaction is refused before the body runs, and nothing changes.
  ASSERT_EQ(::chmod(machine.path("registry.db").c_str(), 0444), 0);
  bool ran = false;
  EXPECT_EQ(reg.transact([&] {
              ran = true;
              return RegStatus::Ok;
            }),
            RegStatus::AccessDenied);
  EXPECT_FALSE(ran);
  EXPECT_EQ(dumpStore(reg), before);
}

TEST(RegistryService, ReplacementServesTheProcessUntilRemoved) {
  Registry& machineRegistry = registry();
  // Refuses every open and leaves every other call to the wrapped machine registry.
  struct Refusing : RegistryWrapper {
    using RegistryWrapper::RegistryWrapper;
    RegStatus openKey(std::string_view, RegAccess, RegKey*) override { return RegStatus::AccessDenied; }
  } refusing(&machineRegistry);
  setRegistry(&refusing);
  RegKey key = 0;
  EXPECT_EQ(&registry(), &refusing);
  EXPECT_EQ(registry().openKey("", RegAccess::Read, &key), RegStatus::AccessDenied);
  // nullptr puts back the machine registry as the process's registry.
  setRegistry(nullptr);
  EXPECT_EQ(&registry(), &machineRegistry);
}

}  // namespace
}  // namespace sn::platform
