// The local-machine registry on SQLite: <machine root>/registry.db.
//
// Keys form a tree of rows (id, parent, name) that also carry their whole
// path, so an open is one indexed lookup; the root key "" is row 1 and exists
// in every store. Values are rows (key, name, type, data). Names use
// SQLite's NOCASE collation: case-insensitive for ASCII letters, stored with
// the case they were created with.
//
// The store is writable for this process when registry.db (if present) and
// the machine root both pass access(W_OK) and registry.db keeps at least one
// write permission bit. The permission-bit rule makes a store read-only for
// root too, whom access(2) lets write anything.
#include "platform/registry.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>

#include "platform/machine.h"

namespace sn::platform {
namespace {

constexpr std::int64_t kRootKeyId = 1;
// Long enough to ride out another process's burst of writes.
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  path TEXT NOT NULL COLLATE NOCASE UNIQUE,"
    "  UNIQUE(parent, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES(1, 0, '', '');"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;";

// Cached statements, one per operation; the order matches kStatementSql.
enum Statement {
  kFindPath,
  kInsertKey,
  kKeyExists,
  kQueryValue,
  kSetValue,
  kDeleteValue,
  kDeleteTreeValues,
  kDeleteTreeKeys,
  kEnumSubKey,
  kEnumValue,
  kBegin,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo,
  kBeginRead,
  kStatementCount
};

constexpr std::array<const char*, kStatementCount> kStatementSql = {
    "SELECT id FROM keys WHERE path = ?1",
    "INSERT INTO keys(parent, name, path) VALUES(?1, ?2, ?3)",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2",
    // A value's name keeps the case of its first write; a key deleted
    // meanwhile by another process takes no value.
    "INSERT INTO vals(key, name, type, data) SELECT ?1, ?2, ?3, ?4"
    " WHERE EXISTS(SELECT 1 FROM keys WHERE id = ?1)"
    " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND name = ?2",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
    " SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
    " DELETE FROM vals WHERE key IN sub",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
    " SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
    " DELETE FROM keys WHERE id IN sub",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT nested",
    "RELEASE nested",
    "ROLLBACK TO nested",
    "BEGIN",
};

// UTF-8 code points: every byte that does not continue a sequence.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The start of a long name for a message, cut on a character boundary.
std::string nameForMessage(std::string_view name) {
  constexpr std::size_t kShown = 40;
  if (name.size() <= kShown) return "\"" + std::string(name) + "\"";
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + std::string(name.substr(0, cut)) + "...\"";
}

// A key path without empty components (leading, trailing or doubled
// backslashes), so "\A\\B\" names the key A\B; `ends` receives the end of
// each name in the result.
std::string normalKeyPath(std::string_view path, std::vector<std::size_t>* ends = nullptr) {
  std::string normal;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!normal.empty()) normal.push_back('\\');
      normal.append(path.substr(start, end - start));
      if (ends != nullptr) ends->push_back(normal.size());
    }
    start = end + 1;
  }
  return normal;
}

// Resets a cached statement when the scope that stepped it ends, so no read
// transaction stays open between calls.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_;
};

void bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// Writes that met a lock held by another connection past the busy wait.
bool isLockStatus(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Forks of this process so far, as seen from the process itself.
std::atomic<unsigned> g_forks{0};

class SqliteRegistry final : public Registry {
 public:
  SqliteRegistry() {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });
    (void)registered;
  }
  // Closes the store and frees what the registry holds; the registry stays
  // usable and opens the store again when called.
  void release() {
    std::lock_guard lock(mutex_);
    closeStore();
    std::map<RegKey, Handle>().swap(handles_);
    std::string().swap(root_);  // assigning an empty string would keep the buffer
    std::string().swap(storePath_);
  }

  RegStatus openKey(std::string_view path, RegAccess access, RegKey* key) override {
    if (key == nullptr) return RegStatus::Failure;
    if (!keyPathProblem(path).empty()) return RegStatus::InvalidParameter;
    std::lock_guard lock(mutex_);
    const RegStatus attached = attach(Need::Read);
    if (attached == RegStatus::Failure) return attached;
    std::int64_t id = kRootKeyId;
    const std::string normal = normalKeyPath(path);
    if (!normal.empty()) {
      if (attached != RegStatus::Ok) return attached;  // no store: only the root exists
      if (RegStatus found = findKey(normal, &id); found != RegStatus::Ok) return found;
    }
    if (access == RegAccess::All) {
      if (RegStatus writable = storeWritability(); writable != RegStatus::Ok) return writable;
    }
    *key = addHandle(id, access == RegAccess::All);
    return RegStatus::Ok;
  }

  RegStatus createKey(std::string_view path, RegKey* key) override {
    if (key == nullptr) return RegStatus::Failure;
    if (!keyPathProblem(path).empty()) return RegStatus::InvalidParameter;
    std::lock_guard lock(mutex_);
    if (RegStatus attached = attach(Need::Write); attached != RegStatus::Ok) return attached;
    std::vector<std::size_t> ends;
    const std::string normal = normalKeyPath(path, &ends);
    std::int64_t id = kRootKeyId;
    if (findKey(normal, &id) != RegStatus::Ok) {
      if (RegStatus begun = begin(); begun != RegStatus::Ok) return begun;
      // Parents first, each found or added below the one before.
      id = kRootKeyId;
      std::size_t nameStart = 0;
      for (std::size_t end : ends) {
        const std::string_view prefix = std::string_view(normal).substr(0, end);
        std::int64_t child = 0;
        RegStatus found = findKey(prefix, &child);
        if (found == RegStatus::NotFound) {
          found = insertKey(id, prefix.substr(nameStart), prefix, &child);
        }
        if (found != RegStatus::Ok) return rollback(found == RegStatus::Locked ? found : RegStatus::Failure);
        id = child;
        nameStart = end + 1;
      }
      if (RegStatus committed = commit(); committed != RegStatus::Ok) return committed;
    }
    *key = addHandle(id, true);
    return RegStatus::Ok;
  }

  RegStatus closeKey(RegKey key) override {
    std::lock_guard lock(mutex_);
    return handles_.erase(key) == 1 ? RegStatus::Ok : RegStatus::InvalidHandle;
  }

  RegStatus queryValue(RegKey key, std::string_view name, RegType* type, std::uint8_t* data,
                       std::uint32_t* size) override {
    std::lock_guard lock(mutex_);
    std::int64_t id = 0;
    if (RegStatus ready = prepareRead(key, &id); ready != RegStatus::Ok) return ready;
    if (data != nullptr && size == nullptr) return RegStatus::Failure;
    if (!valueNameProblem(name).empty()) return RegStatus::InvalidParameter;
    StatementUse stmt(statement(kQueryValue));
    if (!stmt) return RegStatus::Failure;
    sqlite3_bind_int64(stmt.get(), 1, id);
    bindText(stmt.get(), 2, name);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return RegStatus::NotFound;
    if (rc != SQLITE_ROW) return RegStatus::Failure;
    const auto needed = static_cast<std::uint32_t>(sqlite3_column_bytes(stmt.get(), 1));
    if (type != nullptr) *type = static_cast<RegType>(sqlite3_column_int64(stmt.get(), 0));
    if (data == nullptr) {
      if (size != nullptr) *size = needed;
      return RegStatus::Ok;
    }
    if (*size < needed) {
      *size = needed;
      return RegStatus::MoreData;
    }
    if (needed > 0) std::memcpy(data, sqlite3_column_blob(stmt.get(), 1), needed);
    *size = needed;
    return RegStatus::Ok;
  }

  RegStatus setValue(RegKey key, std::string_view name, RegType type, const std::uint8_t* data,
                     std::uint32_t size) override {
    if (data == nullptr && size > 0) return RegStatus::Failure;
    std::lock_guard lock(mutex_);
    std::int64_t id = 0;
    if (RegStatus ready = prepareWrite(key, &id); ready != RegStatus::Ok) return ready;
    if (!valueNameProblem(name).empty()) return RegStatus::InvalidParameter;
    StatementUse stmt(statement(kSetValue));
    if (!stmt) return RegStatus::Failure;
    static const std::uint8_t kEmpty = 0;  // a null blob pointer would bind SQL NULL
    sqlite3_bind_int64(stmt.get(), 1, id);
    bindText(stmt.get(), 2, name);
    sqlite3_bind_int64(stmt.get(), 3, static_cast<std::int64_t>(type));
    sqlite3_bind_blob(stmt.get(), 4, size > 0 ? data : &kEmpty, static_cast<int>(size), SQLITE_STATIC);
    if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) return failedWrite(rc);
    return sqlite3_changes(db_) == 1 ? RegStatus::Ok : RegStatus::NotFound;
  }

  RegStatus deleteValue(RegKey key, std::string_view name) override {
    std::lock_guard lock(mutex_);
    std::int64_t id = 0;
    if (RegStatus ready = prepareWrite(key, &id); ready != RegStatus::Ok) return ready;
    if (!valueNameProblem(name).empty()) return RegStatus::InvalidParameter;
    StatementUse stmt(statement(kDeleteValue));
    if (!stmt) return RegStatus::Failure;
    sqlite3_bind_int64(stmt.get(), 1, id);
    bindText(stmt.get(), 2, name);
    if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) return failedWrite(rc);
    return sqlite3_changes(db_) == 1 ? RegStatus::Ok : RegStatus::NotFound;
  }

  RegStatus deleteKey(std::string_view path) override {
    if (!keyPathProblem(path).empty()) return RegStatus::InvalidParameter;
    const std::string normal = normalKeyPath(path);
    if (normal.empty()) return RegStatus::AccessDenied;  // the root key stays
    std::lock_guard lock(mutex_);
    RegStatus attached = attach(Need::Read);
    if (attached != RegStatus::Ok) return attached;
    if (RegStatus writable = storeWritability(); writable != RegStatus::Ok) return writable;
    if (attached = attach(Need::Write); attached != RegStatus::Ok) return attached;
    if (RegStatus begun = begin(); begun != RegStatus::Ok) return begun;
    std::int64_t id = 0;
    if (RegStatus found = findKey(normal, &id); found != RegStatus::Ok) return rollback(found);
    for (Statement which : {kDeleteTreeValues, kDeleteTreeKeys}) {
      StatementUse stmt(statement(which));
      if (!stmt) return rollback(RegStatus::Failure);
      sqlite3_bind_int64(stmt.get(), 1, id);
      if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) return rollback(failedWrite(rc));
    }
    return commit();
  }

  RegStatus enumSubKey(RegKey key, std::uint32_t index, std::string* name) override {
    std::lock_guard lock(mutex_);
    std::int64_t id = 0;
    if (RegStatus ready = prepareRead(key, &id); ready != RegStatus::Ok) {
      return ready == RegStatus::NotFound ? RegStatus::NoMoreItems : ready;
    }
    StatementUse stmt(statement(kEnumSubKey));
    if (!stmt) return RegStatus::Failure;
    sqlite3_bind_int64(stmt.get(), 1, id);
    sqlite3_bind_int64(stmt.get(), 2, index);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return endOfEnumeration(id);
    if (rc != SQLITE_ROW) return RegStatus::Failure;
    if (name != nullptr) *name = columnText(stmt.get(), 0);
    return RegStatus::Ok;
  }

  RegStatus enumValue(RegKey key, std::uint32_t index, std::string* name, RegType* type,
                      std::vector<std::uint8_t>* data) override {
    std::lock_guard lock(mutex_);
    std::int64_t id = 0;
    if (RegStatus ready = prepareRead(key, &id); ready != RegStatus::Ok) {
      return ready == RegStatus::NotFound ? RegStatus::NoMoreItems : ready;
    }
    StatementUse stmt(statement(kEnumValue));
    if (!stmt) return RegStatus::Failure;
    sqlite3_bind_int64(stmt.get(), 1, id);
    sqlite3_bind_int64(stmt.get(), 2, index);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return endOfEnumeration(id);
    if (rc != SQLITE_ROW) return RegStatus::Failure;
    if (name != nullptr) *name = columnText(stmt.get(), 0);
    if (type != nullptr) *type = static_cast<RegType>(sqlite3_column_int64(stmt.get(), 1));
    if (data != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.get(), 2));
      data->assign(bytes, bytes + sqlite3_column_bytes(stmt.get(), 2));
    }
    return RegStatus::Ok;
  }

  RegStatus transact(const std::function<RegStatus()>& body) override {
    std::lock_guard lock(mutex_);
    if (depth_ == 0) {
      if (RegStatus attached = attach(Need::Write); attached != RegStatus::Ok) return attached;
      broken_ = false;
    }
    if (RegStatus begun = begin(); begun != RegStatus::Ok) return begun;
    RegStatus result = RegStatus::Failure;
    try {
      result = body();
    } catch (...) {
      rollback(RegStatus::Failure);
      throw;
    }
    if (result != RegStatus::Ok) return rollback(result);
    if (broken_) return rollback(RegStatus::Failure);
    return commit();
  }

  RegStatus snapshot(const std::function<RegStatus()>& body) override {
    std::lock_guard lock(mutex_);
    // Inside a transaction the reads hold still already.
    if (depth_ > 0 || inSnapshot_) return body();
    // Without a store there is nothing to hold still.
    if (attach(Need::Read) != RegStatus::Ok || runSimple(kBeginRead) != SQLITE_DONE) return body();
    inSnapshot_ = true;
    RegStatus result = RegStatus::Failure;
    try {
      result = body();
    } catch (...) {
      endSnapshot();
      throw;
    }
    endSnapshot();
    return result;
  }

 private:
  enum class Need { Read, Write };

  // Ends a read transaction, which has nothing to store.
  void endSnapshot() {
    inSnapshot_ = false;
    if (runSimple(kCommit) != SQLITE_DONE) runSimple(kRollback);
  }

  struct Handle {
    std::int64_t id;
    bool allAccess;
    std::uint64_t generation;  // store the key id belongs to
  };

  // Makes db_ the connection to the current machine root's store.
  // Need::Read: Ok, or NotFound when there is no registry.db yet.
  // Need::Write: Ok with a writable connection (registry.db created when
  // missing), AccessDenied when the store is read-only for this process.
  // Failure when the store cannot be opened.
  // Reads on an open connection make no system call here, so a value read
  // stays in the microseconds.
  RegStatus attach(Need need) {
    if (forksSeen_ != g_forks.load(std::memory_order_relaxed)) {
      // A forked child must not touch its parent's SQLite state; the copy is
      // left alone (and reachable) rather than closed.
      if (db_ != nullptr) abandoned_.push_back(db_);
      db_ = nullptr;
      statements_.fill(nullptr);
      forksSeen_ = g_forks.load(std::memory_order_relaxed);
    }
    std::string root = machineRoot();
    if (root != root_) {
      closeStore();
      root_ = std::move(root);
      storePath_ = root_ + "/registry.db";
      ++generation_;
    }
    if (db_ != nullptr && need == Need::Read) return RegStatus::Ok;
    struct stat st {};
    const bool exists = stat(storePath_.c_str(), &st) == 0;
    if (db_ != nullptr && (!exists || st.st_dev != storeDev_ || st.st_ino != storeIno_)) {
      closeStore();  // registry.db removed or replaced: its key ids mean nothing now
      ++generation_;
    }
    const RegStatus writable = storeWritability(exists ? &st : nullptr);
    if (need == Need::Write) {
      if (writable != RegStatus::Ok) return writable;
      if (db_ != nullptr && readOnly_) closeStore();
    }
    if (db_ != nullptr) return RegStatus::Ok;
    if (!exists && need == Need::Read) return RegStatus::NotFound;
    return openStore(writable == RegStatus::Ok);
  }

  RegStatus storeWritability() const {
    struct stat st {};
    return storeWritability(stat(storePath_.c_str(), &st) == 0 ? &st : nullptr);
  }

  // Ok, AccessDenied (read-only store) or Failure (no machine root).
  // `st` describes registry.db, null when there is none.
  RegStatus storeWritability(const struct stat* st) const {
    if (st != nullptr) {
      if ((st->st_mode & 0222) == 0 || access(storePath_.c_str(), W_OK) != 0) return RegStatus::AccessDenied;
    }
    if (access(root_.c_str(), W_OK) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? RegStatus::Failure : RegStatus::AccessDenied;
    }
    return RegStatus::Ok;
  }

  RegStatus openStore(bool writable) {
    const std::string& path = storePath_;
    const int flags = writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      closeStore();
      if (writable) return RegStatus::Failure;
      // A WAL store in a folder this process cannot write has no shared-memory
      // file to open; read it as a snapshot then.
      const std::string uri = "file:" + path + "?immutable=1";
      if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                          nullptr) != SQLITE_OK) {
        closeStore();
        return RegStatus::Failure;
      }
    }
    readOnly_ = !writable;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (writable && !configureWritable()) {
      closeStore();
      return RegStatus::Failure;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      closeStore();
      return RegStatus::Failure;
    }
    storeDev_ = st.st_dev;
    storeIno_ = st.st_ino;
    return RegStatus::Ok;
  }

  bool configureWritable() {
    // journal_mode may meet a lock while another process creates the store.
    bool wal = false;
    for (int attempt = 0; attempt < 50 && !wal; ++attempt) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) != SQLITE_OK) return false;
      wal = sqlite3_step(stmt) == SQLITE_ROW &&
            sqlite3_strnicmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal", 3) == 0;
      sqlite3_finalize(stmt);
      if (!wal) usleep(20000);
    }
    if (!wal) return false;
    if (sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* probe = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE name = 'vals'", -1, &probe, nullptr) !=
        SQLITE_OK) {
      return false;
    }
    const int rc = sqlite3_step(probe);
    sqlite3_finalize(probe);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) return false;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return true;
  }

  void closeStore() {
    if (depth_ > 0) broken_ = true;  // the open transaction goes with the connection
    if (forksSeen_ != g_forks.load(std::memory_order_relaxed)) {
      db_ = nullptr;  // the parent's connection, see attach()
      statements_.fill(nullptr);
      return;
    }
    for (sqlite3_stmt*& stmt : statements_) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // Null when the statement cannot be prepared (a store without tables).
  sqlite3_stmt* statement(Statement which) {
    sqlite3_stmt*& stmt = statements_[which];
    if (stmt == nullptr &&
        sqlite3_prepare_v3(db_, kStatementSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
    return stmt;
  }

  const Handle* findHandle(RegKey key) const {
    auto it = handles_.find(key);
    if (it == handles_.end() || it->second.generation != generation_) return nullptr;
    return &it->second;
  }

  RegKey addHandle(std::int64_t id, bool allAccess) {
    const RegKey key = nextHandle_++;
    handles_.emplace(key, Handle{id, allAccess, generation_});
    return key;
  }

  RegStatus prepareRead(RegKey key, std::int64_t* id) {
    const RegStatus attached = attach(Need::Read);
    const Handle* handle = findHandle(key);
    if (handle == nullptr) return RegStatus::InvalidHandle;
    *id = handle->id;
    return attached;
  }

  RegStatus prepareWrite(RegKey key, std::int64_t* id) {
    if (depth_ > 0 && broken_) return RegStatus::Failure;
    const RegStatus attached = attach(Need::Write);
    const Handle* handle = findHandle(key);
    if (handle == nullptr) return RegStatus::InvalidHandle;
    if (!handle->allAccess) return RegStatus::AccessDenied;
    *id = handle->id;
    return attached;
  }

  // REQUIRES: `path` normalised.
  RegStatus findKey(std::string_view path, std::int64_t* id) {
    StatementUse stmt(statement(kFindPath));
    if (!stmt) return RegStatus::NotFound;  // a store without tables holds no keys
    bindText(stmt.get(), 1, path);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return RegStatus::NotFound;
    if (rc != SQLITE_ROW) return RegStatus::Failure;
    *id = sqlite3_column_int64(stmt.get(), 0);
    return RegStatus::Ok;
  }

  RegStatus insertKey(std::int64_t parent, std::string_view name, std::string_view path, std::int64_t* child) {
    StatementUse stmt(statement(kInsertKey));
    if (!stmt) return RegStatus::Failure;
    sqlite3_bind_int64(stmt.get(), 1, parent);
    bindText(stmt.get(), 2, name);
    bindText(stmt.get(), 3, path);
    if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) return failedWrite(rc);
    *child = sqlite3_last_insert_rowid(db_);
    return RegStatus::Ok;
  }

  // An empty page of an enumeration: past the end, or the key is gone.
  RegStatus endOfEnumeration(std::int64_t id) {
    StatementUse stmt(statement(kKeyExists));
    if (!stmt) return RegStatus::Failure;
    sqlite3_bind_int64(stmt.get(), 1, id);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) return RegStatus::NoMoreItems;
    return rc == SQLITE_DONE ? RegStatus::NotFound : RegStatus::Failure;
  }

  int runSimple(Statement which) {
    StatementUse stmt(statement(which));
    return stmt ? sqlite3_step(stmt.get()) : SQLITE_ERROR;
  }

  // A write statement that failed: Locked or Failure. Inside a transaction
  // SQLite may have undone the whole transaction, so it can only fail now.
  RegStatus failedWrite(int rc) {
    if (depth_ > 0) broken_ = true;
    return isLockStatus(rc) ? RegStatus::Locked : RegStatus::Failure;
  }

  // Writes of several statements take the write lock at once, so the busy
  // timeout covers them instead of a stale-snapshot failure at commit.
  // Inside a transaction they are a savepoint of it.
  RegStatus begin() {
    if (depth_ > 0 && broken_) return RegStatus::Failure;
    if (const int rc = runSimple(depth_ == 0 ? kBegin : kSavepoint); rc != SQLITE_DONE) return failedWrite(rc);
    ++depth_;
    return RegStatus::Ok;
  }
  RegStatus commit() {
    const int rc = runSimple(depth_ == 1 ? kCommit : kRelease);
    if (rc == SQLITE_DONE) {
      if (--depth_ == 0) broken_ = false;
      return RegStatus::Ok;
    }
    return rollback(failedWrite(rc));
  }
  RegStatus rollback(RegStatus status) {
    --depth_;
    if (depth_ == 0) {
      runSimple(kRollback);
      broken_ = false;
    } else if (runSimple(kRollbackTo) != SQLITE_DONE || runSimple(kRelease) != SQLITE_DONE) {
      broken_ = true;
    }
    return status;
  }

  // Recursive: a transaction's body calls the registry while holding it.
  std::recursive_mutex mutex_;
  std::string root_;
  std::string storePath_;
  sqlite3* db_ = nullptr;
  bool readOnly_ = false;
  dev_t storeDev_ = 0;
  ino_t storeIno_ = 0;
  unsigned forksSeen_ = g_forks.load();
  std::uint64_t generation_ = 0;
  int depth_ = 0;        // open transaction and savepoints of writes in it
  bool inSnapshot_ = false;  // a read transaction of snapshot() is open
  bool broken_ = false;  // a write in the open transaction failed
  std::array<sqlite3_stmt*, kStatementCount> statements_{};
  std::map<RegKey, Handle> handles_;
  RegKey nextHandle_ = 1;
  std::vector<sqlite3*> abandoned_;
};

std::atomic<Registry*> g_replacement{nullptr};

}  // namespace

Registry& registry() {
  if (Registry* replacement = g_replacement.load(std::memory_order_acquire)) return *replacement;
  // Never destroyed, so a late caller among the static destructors (or a
  // library's unload code) still finds it; its connection and memory are
  // released at exit, or when the library holding it is unloaded.
  alignas(SqliteRegistry) static unsigned char storage[sizeof(SqliteRegistry)];
  static SqliteRegistry* const instance = new (storage) SqliteRegistry();
  static const struct Releaser {
    ~Releaser() { instance->release(); }
  } releaser;
  (void)releaser;
  return *instance;
}

void setRegistry(Registry* replacement) { g_replacement.store(replacement, std::memory_order_release); }

std::string keyPathProblem(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "a key name holds a NUL character";
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty()) {
      if (characterCount(name) > kMaxKeyNameChars) {
        return "the key name " + nameForMessage(name) + " is longer than " + std::to_string(kMaxKeyNameChars) +
               " characters";
      }
      ++depth;
    }
    start = end + 1;
  }
  if (depth > kMaxKeyDepth) return "the key path is deeper than " + std::to_string(kMaxKeyDepth) + " levels";
  return {};
}

std::string valueNameProblem(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "a value name holds a NUL character";
  if (characterCount(name) > kMaxValueNameChars) {
    return "the value name " + nameForMessage(name) + " is longer than " + std::to_string(kMaxValueNameChars) +
           " characters";
  }
  return {};
}

}  // namespace sn::platform
