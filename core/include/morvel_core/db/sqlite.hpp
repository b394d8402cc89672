#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements cached by their
// SQL text, numbered parameters bound by type, typed column readers and deferred transactions
// that roll back unless committed. SQL text is always one of our fixed fragments; values are
// bound, never written into the text.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace morvel_core::db {

// A failure reported by SQLite. what() is SQLite's message alone ("database is locked"); the
// statement is kept in sql() and logged at DEBUG; code() is SQLite's extended result code.
class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message, std::string sql = {});
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& sql() const noexcept { return sql_; }

 private:
  int code_;
  std::string message_;
  std::string sql_;
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The current row of a statement that stepped onto one. Reading a column as a type it does not
// hold (NULL into a non-optional, text into a number, a number out of the target's range)
// throws DbError naming the column.
class Row {
 public:
  Row(sqlite3_stmt* stmt, const std::string& sql) : stmt_(stmt), sql_(&sql) {}

  int column_count() const;
  bool is_null(int i) const;

  // T is one of: std::string, std::string_view (valid until the statement steps on), std::int64_t,
  // std::int32_t, std::uint32_t, bool, double, or std::optional of one of them (NULL gives
  // std::nullopt).
  template <typename T>
  T get(int i) const {
    if constexpr (detail::is_optional<T>::value) {
      if (is_null(i)) return std::nullopt;
      return get<typename T::value_type>(i);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return std::string(text(i));
    } else if constexpr (std::is_same_v<T, std::string_view>) {
      return text(i);
    } else if constexpr (std::is_same_v<T, double>) {
      return real(i);
    } else if constexpr (std::is_same_v<T, bool>) {
      return integer(i, Range::any) != 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return integer(i, Range::any);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return static_cast<std::int32_t>(integer(i, Range::i32));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return static_cast<std::uint32_t>(integer(i, Range::u32));
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }

 private:
  enum class Range { any, i32, u32 };
  std::int64_t integer(int i, Range range) const;
  double real(int i) const;
  std::string_view text(int i) const;
  [[noreturn]] void fail(int i, std::string_view what) const;

  sqlite3_stmt* stmt_;
  const std::string* sql_;
};

class Connection;

// One use of a prepared statement. Binds, steps and reads; on destruction the statement is reset
// and its bindings cleared so the cache can hand it out again. Must not outlive its Connection
// (moving the Connection is fine).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds a value to the numbered parameter ?index (from 1). T may be std::nullptr_t, any
  // integer type, bool, double, text (std::string, std::string_view, const char*) or
  // std::optional of those (std::nullopt binds NULL).
  template <typename T>
  Statement& bind(int index, const T& value) {
    if constexpr (detail::is_optional<T>::value) {
      if (!value) return bind_null(index);
      return bind(index, *value);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_double(index, static_cast<double>(value));
    } else {
      return bind_text(index, std::string_view(value));
    }
  }

  // Texts bound from now on are not copied: the caller keeps each one alive and unchanged until
  // this Statement is gone (its destructor clears the bindings).
  Statement& borrow_texts() {
    borrow_ = true;
    return *this;
  }

  // Binds the values to ?1, ?2, ... in order.
  template <typename... A>
  Statement& bind_all(const A&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Steps once: true when a row is ready to read, false when the statement is done.
  bool step();
  Row row() const { return Row(stmt_, *sql_); }
  // Steps until done; returns the number of rows the statement changed.
  std::int64_t run();
  // Makes the statement ready to run again; bindings stay until replaced.
  void reset();

  const std::string& sql() const { return *sql_; }

 private:
  friend class Connection;
  struct Slot;
  Statement(Connection& conn, Slot* slot, sqlite3_stmt* stmt, const std::string* sql);

  Statement& bind_null(int index);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_text(int index, std::string_view value);
  void check_bind(int rc, int index);

  sqlite3* db_;
  bool borrow_ = false;
  Slot* slot_;  // the cache entry; null for a statement of its own (finalized on destruction)
  sqlite3_stmt* stmt_;
  const std::string* sql_;
  std::unique_ptr<std::string> own_sql_;
};

// An open database connection. Not thread-safe: its user serialises access.
class Connection {
 public:
  // Opens (creating when needed) the file read-write; URI file names are accepted. A statement
  // that meets another connection's write waits up to 5 s for it. Nothing else is done: see
  // morvel_core::db::open for the migrated connection.
  static Connection open_file(const std::string& path);
  // Opens an existing file read-only: it can read while another connection writes (WAL), and
  // keeps temporary tables of its own, but any change to the database fails.
  static Connection open_read_only(const std::string& path);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement for this fixed SQL text, from the cache when it was prepared before and is not in
  // use right now.
  Statement prepare(std::string_view sql);
  // Runs one or more statements without parameters (schema changes, pragmas).
  void exec(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* handle() const;
  // The database file's path; empty for a database in memory or a temporary one.
  std::string file_name() const;

  // Data derived from the tables and kept in the connection (a temporary table) is current while
  // neither this connection nor another one has changed the database since it was marked so.
  bool is_current(std::string_view name);
  void mark_current(std::string_view name);

  // Runs f inside a transaction (see Transaction): committed when f returns, rolled back when it throws.
  template <typename F>
  auto transaction(F&& f) -> decltype(f());

  DbError error(std::string_view sql) const;

 private:
  friend class Statement;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A transaction: BEGIN on construction, ROLLBACK on destruction unless commit() ran. On a connection
// that may write it holds the write lock from the start (BEGIN IMMEDIATE), so that what it read stays
// what it writes over; on a read-only one it is a snapshot (BEGIN DEFERRED). Inside a transaction
// already open on the connection it is a savepoint of that one instead: its commit keeps its changes
// for the outer transaction, its rollback undoes only its own.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection* conn_;
  bool nested_ = false;
  bool open_ = true;
};

template <typename F>
auto Connection::transaction(F&& f) -> decltype(f()) {
  Transaction tx(*this);
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    tx.commit();
  } else {
    auto result = f();
    tx.commit();
    return result;
  }
}

}  // namespace morvel_core::db
