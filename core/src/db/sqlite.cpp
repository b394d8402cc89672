#include "morvel_core/db/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "morvel_core/log.hpp"

#include <limits>
#include <map>
#include <unordered_map>

namespace morvel_core::db {

namespace {


// Above this many cached statements, the ones not in use are dropped. Filters with many values
// produce many distinct SQL texts; the cache must not grow with them.
constexpr std::size_t cache_limit = 96;

// How long a statement waits for another connection's write to end.
constexpr int busy_timeout_ms = 5'000;

}  // namespace

// The statement is for developers: a DEBUG line, never part of the message that people see.
DbError::DbError(int code, const std::string& message, std::string sql)
    : std::runtime_error(message), code_(code), message_(message), sql_(std::move(sql)) {
  if (!sql_.empty() && log::enabled("morvel_core::db", log::Level::debug))
    log::debug("morvel_core::db", "failed statement", {{"error", message_}, {"sql", sql_}});
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

bool Row::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

void Row::fail(int i, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, i);
  throw DbError(SQLITE_MISMATCH,
                fmt::format("column {} ({}): {}", i, name != nullptr ? name : "?", what), *sql_);
}

std::int64_t Row::integer(int i, Range range) const {
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL) fail(i, "NULL where a number is required");
  if (type != SQLITE_INTEGER) fail(i, "not an integer");
  const std::int64_t v = sqlite3_column_int64(stmt_, i);
  if (range == Range::i32 &&
      (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())) {
    fail(i, fmt::format("{} is out of the signed 32-bit range", v));
  }
  if (range == Range::u32 && (v < 0 || v > std::numeric_limits<std::uint32_t>::max())) {
    fail(i, fmt::format("{} is out of the unsigned 32-bit range", v));
  }
  return v;
}

double Row::real(int i) const {
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL) fail(i, "NULL where a number is required");
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) fail(i, "not a number");
  return sqlite3_column_double(stmt_, i);
}

std::string_view Row::text(int i) const {
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL) fail(i, "NULL where a text is required");
  if (type != SQLITE_TEXT) fail(i, "not a text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return {p, static_cast<std::size_t>(n)};
}

// ---- Connection ----

struct Statement::Slot {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

struct Connection::Impl {
  using Stamp = std::pair<std::int64_t, std::int64_t>;  // (own changes, others' commits)
  sqlite3* db = nullptr;
  std::unordered_map<std::string_view, std::unique_ptr<Statement::Slot>> cache;
  // The statement handed out last: a loop that runs one statement per item finds it again without
  // hashing its text.
  Statement::Slot* last = nullptr;
  std::map<std::string, Stamp, std::less<>> current;

  ~Impl() {
    for (auto& [_, slot] : cache) sqlite3_finalize(slot->stmt);
    cache.clear();
    if (db != nullptr) sqlite3_close_v2(db);
  }

  void trim_cache() {
    last = nullptr;
    for (auto it = cache.begin(); it != cache.end();) {
      if (!it->second->in_use) {
        sqlite3_finalize(it->second->stmt);
        it = cache.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

sqlite3* open_with(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DbError(rc, message);
  }
  sqlite3_extended_result_codes(db, 1);
  // Another connection (ours, or `scan` in a terminal while `serve` runs) may be writing: wait for
  // its commit instead of failing with "database is locked".
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return db;
}

}  // namespace

Connection Connection::open_file(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->db = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  return Connection(std::move(impl));
}

Connection Connection::open_read_only(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->db = open_with(path, SQLITE_OPEN_READONLY);
  return Connection(std::move(impl));
}

std::string Connection::file_name() const {
  const char* name = sqlite3_db_filename(impl_->db, "main");
  return name != nullptr ? std::string(name) : std::string();
}

sqlite3* Connection::handle() const { return impl_->db; }

DbError Connection::error(std::string_view sql) const {
  return DbError(sqlite3_extended_errcode(impl_->db), sqlite3_errmsg(impl_->db), std::string(sql));
}

Statement Connection::prepare(std::string_view sql) {
  if (Statement::Slot* last = impl_->last; last != nullptr && !last->in_use && last->sql == sql) {
    return Statement(*this, last, last->stmt, &last->sql);
  }
  if (const auto it = impl_->cache.find(sql); it != impl_->cache.end() && !it->second->in_use) {
    impl_->last = it->second.get();
    return Statement(*this, it->second.get(), it->second->stmt, &it->second->sql);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         &tail) != SQLITE_OK) {
    throw error(sql);
  }
  if (stmt == nullptr) throw DbError(SQLITE_MISUSE, "empty statement", std::string(sql));
  if (impl_->cache.contains(sql)) {
    // The cached one is busy (a statement used inside the loop of another with the same text).
    auto own = std::make_unique<std::string>(sql);
    Statement st(*this, nullptr, stmt, own.get());
    st.own_sql_ = std::move(own);
    return st;
  }
  if (impl_->cache.size() >= cache_limit) impl_->trim_cache();
  auto slot = std::make_unique<Statement::Slot>();
  slot->sql = std::string(sql);
  slot->stmt = stmt;
  Statement::Slot* raw = slot.get();
  impl_->cache.emplace(std::string_view(raw->sql), std::move(slot));
  impl_->last = raw;
  return Statement(*this, raw, stmt, &raw->sql);
}

void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string m = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DbError(sqlite3_extended_errcode(impl_->db), m, text);
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(impl_->db); }

namespace {

std::pair<std::int64_t, std::int64_t> change_stamp(Connection& conn) {
  auto st = conn.prepare("PRAGMA data_version");
  const std::int64_t others = st.step() ? st.row().get<std::int64_t>(0) : 0;
  return {sqlite3_total_changes64(conn.handle()), others};
}

}  // namespace

bool Connection::is_current(std::string_view name) {
  const auto it = impl_->current.find(name);
  return it != impl_->current.end() && it->second == change_stamp(*this);
}

void Connection::mark_current(std::string_view name) { impl_->current.insert_or_assign(std::string(name), change_stamp(*this)); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }

// ---- Statement ----

Statement::Statement(Connection& conn, Slot* slot, sqlite3_stmt* stmt, const std::string* sql)
    : db_(conn.handle()), slot_(slot), stmt_(stmt), sql_(sql) {
  if (slot_ != nullptr) slot_->in_use = true;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      borrow_(other.borrow_),
      slot_(std::exchange(other.slot_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(other.sql_),
      own_sql_(std::move(other.own_sql_)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (slot_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK) {
    throw DbError(rc, fmt::format("can't bind parameter ?{}: {}", index, sqlite3_errstr(rc)), *sql_);
  }
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                 SQLITE_UTF8),
             index);
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), *sql_);
}

std::int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(&conn), nested_(conn.in_transaction()) {
  if (nested_) {
    conn_->exec("SAVEPOINT morvel_nested");
    return;
  }
  // The write lock is taken at BEGIN, waiting for another writer within the busy timeout. A
  // transaction that read first and took the lock at its first write would fail at once when another
  // connection had committed in between: its snapshot could no longer become a write. A read-only
  // connection never writes: it only takes its snapshot.
  conn_->exec(sqlite3_db_readonly(conn_->handle(), "main") == 1 ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE");
}

void Transaction::commit() {
  conn_->exec(nested_ ? "RELEASE morvel_nested" : "COMMIT");
  open_ = false;
}

Transaction::~Transaction() {
  if (!open_) return;
  // A failed statement may already have ended the transaction; only roll back an open one.
  if (!conn_->in_transaction()) return;
  if (nested_) {
    sqlite3_exec(conn_->handle(), "ROLLBACK TO morvel_nested; RELEASE morvel_nested", nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace morvel_core::db
