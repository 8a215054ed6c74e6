// The local-machine registry (HKEY_LOCAL_MACHINE only).
//
// Key paths are backslash-separated and relative to the local-machine root,
// for instance "System\CurrentControlSet\Services\Talpenic\Drivers". Key paths
// and value names are case-insensitive and case-preserving. Data are stored
// exactly as given: a REG_SZ written without a terminating NUL stays without.
//
// Names keep to the limits the registry's users know: a key name (one
// component of a path) of at most 255 characters, a value name of at most
// 16,383, a tree at most 512 keys deep; no name holds a NUL character.
// Characters are counted as UTF-8 code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sn::platform {

enum class RegType : std::uint32_t { None = 0, Sz = 1, Binary = 3, Dword = 4 };

// Plain results in the manner of the original API's error numbers.
enum class RegStatus : std::int32_t {
  Ok = 0,
  NotFound = 2,       // key or value missing
  AccessDenied = 5,   // all-access open or a write on a store the process cannot write
  InvalidHandle = 6,  // key handle not open
  MoreData = 234,     // data do not fit the caller's buffer; *size tells the size needed
  NoMoreItems = 259,  // enumeration index past the end
  Locked = 33,        // another program held the store's write lock past the wait
  InvalidParameter = 87,  // a name beyond the limits above, or holding a NUL
  Failure = 1,        // anything else (store cannot be opened, I/O error)
};

inline constexpr std::size_t kMaxKeyNameChars = 255;
inline constexpr std::size_t kMaxValueNameChars = 16383;
inline constexpr std::size_t kMaxKeyDepth = 512;

// Why a key path (empty components ignored) or a value name cannot be
// stored, in a sentence that names the limit; empty when it can. Every call
// that takes such a name refuses it with InvalidParameter, touching nothing.
std::string keyPathProblem(std::string_view path);
std::string valueNameProblem(std::string_view name);

enum class RegAccess { Read, All };

// An open key; 0 is never a valid key.
using RegKey = std::uint64_t;

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens an existing key. All access is refused (AccessDenied) when the
  // process cannot write the store: registry.db or the machine root fails
  // access(W_OK), or registry.db has no write permission bit at all (which
  // holds for root too). Without a registry.db only the root key "" exists.
  // Keys opened before SN_MACHINE moved to another root are no longer valid.
  virtual RegStatus openKey(std::string_view path, RegAccess access, RegKey* key) = 0;
  // Opens a key for all access, creating it and its missing parents.
  virtual RegStatus createKey(std::string_view path, RegKey* key) = 0;
  virtual RegStatus closeKey(RegKey key) = 0;

  // On entry *size is the capacity of data (data may be null to ask the size
  // only). On success writes the type, the exact bytes and their count.
  // When the data do not fit, returns MoreData with *size set to the size
  // needed and writes no data.
  virtual RegStatus queryValue(RegKey key, std::string_view name, RegType* type,
                               std::uint8_t* data, std::uint32_t* size) = 0;
  // REQUIRES: key opened with all access.
  virtual RegStatus setValue(RegKey key, std::string_view name, RegType type,
                             const std::uint8_t* data, std::uint32_t size) = 0;
  virtual RegStatus deleteValue(RegKey key, std::string_view name) = 0;
  // Deletes a key with everything below it.
  virtual RegStatus deleteKey(std::string_view path) = 0;

  // Enumeration by index, in name order (case-insensitive).
  virtual RegStatus enumSubKey(RegKey key, std::uint32_t index, std::string* name) = 0;
  virtual RegStatus enumValue(RegKey key, std::uint32_t index, std::string* name,
                              RegType* type, std::vector<std::uint8_t>* data) = 0;

  // Runs `body` as one write transaction: every change it makes through this
  // registry is stored, or none is. None is when body returns anything but
  // Ok, throws, or one of its writes fails on the store. Other programs'
  // writes, and other threads' calls, wait until it ends; a transaction
  // inside body joins this one. Returns body's result, Locked when another
  // program held the write lock past the wait, AccessDenied for a read-only
  // store, Failure when the store cannot be written.
  virtual RegStatus transact(const std::function<RegStatus()>& body) = 0;
  // Runs `body` with every read it makes through this registry seeing the
  // store as it was at the first of them, whatever other programs write
  // meanwhile; other threads' calls wait until it ends. Inside a transaction
  // it is part of it. Returns body's result.
  // REQUIRES: body only reads.
  virtual RegStatus snapshot(const std::function<RegStatus()>& body) = 0;
};

// The registry of the current machine root (registry.db), one connection per
// process. Returns the replacement while one is installed.
Registry& registry();
// Installs a replacement for the whole process (tests); nullptr restores the
// machine root's registry. The caller keeps ownership.
void setRegistry(Registry* replacement);

// Forwards every call; a test double overrides only what it fakes.
class RegistryWrapper : public Registry {
 public:
  explicit RegistryWrapper(Registry* target) : target_(target) {}
  RegStatus openKey(std::string_view p, RegAccess a, RegKey* k) override { return target_->openKey(p, a, k); }
  RegStatus createKey(std::string_view p, RegKey* k) override { return target_->createKey(p, k); }
  RegStatus closeKey(RegKey k) override { return target_->closeKey(k); }
  RegStatus queryValue(RegKey k, std::string_view n, RegType* t, std::uint8_t* d,
                       std::uint32_t* s) override { return target_->queryValue(k, n, t, d, s); }
  RegStatus setValue(RegKey k, std::string_view n, RegType t, const std::uint8_t* d,
                     std::uint32_t s) override { return target_->setValue(k, n, t, d, s); }
  RegStatus deleteValue(RegKey k, std::string_view n) override { return target_->deleteValue(k, n); }
  RegStatus deleteKey(std::string_view p) override { return target_->deleteKey(p); }
  RegStatus enumSubKey(RegKey k, std::uint32_t i, std::string* n) override { return target_->enumSubKey(k, i, n); }
  RegStatus enumValue(RegKey k, std::uint32_t i, std::string* n, RegType* t,
                      std::vector<std::uint8_t>* d) override { return target_->enumValue(k, i, n, t, d); }
  RegStatus transact(const std::function<RegStatus()>& b) override { return target_->transact(b); }
  RegStatus snapshot(const std::function<RegStatus()>& b) override { return target_->snapshot(b); }

 protected:
  Registry* target() const { return target_; }

 private:
  Registry* target_;
};

}  // namespace sn::platform
