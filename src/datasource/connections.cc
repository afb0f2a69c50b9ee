/*
 * Opens database handles, shares them among sources with equal DSNs, hands out copies and closes
 * them. A connection id leads through ds_id_2_uid_ to a uid, and the uid to the stored Connection
 * in conns_; dsn_2_uid_ reaches the same uid from the DSN. Lookups and changes of these maps run
 * under mu_, while opening and pinging run without it, so a slow server does not hold up the pool.
 * The price is that the maps may change in between, so a freshly opened handle is checked against
 * them again before it is stored, and closed when another call was quicker.
 */
#include "datasource/connections.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "common/log.h"

namespace ds::datasource {
namespace {

// Tests the handle against the declared kind first: SqlDB() and Mongo() give null when the variant
// holds something else, so a mismatched Connection ends in an error rather than a null
// dereference.
Status PingConnection(const metadb::Ctx& ctx, const Connection& c) {
  const DBType t = c.Type();
  if (IsSQL(t)) {
    auto db = c.SqlDB();
    if (!db) return Error::Plain("connection is not a SQL database handle");
    return db->Ping(ctx);
  }
  if (t == DBType::DS_Mongo) {
    auto m = c.Mongo();
    if (!m) return Error::Plain("connection is not a Mongo database handle");
    return m->Ping(ctx);
  }
  return Error::Plain(fmt::format("无法处理的数据库类型:{}", ToString(t)));
}

// Opens a SQL source from its settings' parts: user names, passwords and database names reach the
// client library as separate values (never through a formatted connection string).
Result<std::shared_ptr<sqldb::DB>> OpenSqlSource(const DBSettings& s, const std::string& dsn,
                                                 const sqldb::Options& o) {
  // The DSN is used to open only in the default branch; the other kinds are opened from the
  // separate settings, and for them the DSN matters as the pool's key.
  switch (s.driver_type) {
    case DBType::DS_MySQL:
    case DBType::DS_MySQL8:
    case DBType::DS_MariaDB:
    case DBType::DS_MySQL8CTE:
      return sqldb::OpenMysql(sqldb::MysqlTarget{s.ip, s.port, s.username, s.password, s.db_name, "utf8"}, o);
    case DBType::DS_Postgres:
      return sqldb::OpenPostgres(
          sqldb::PostgresTarget{s.ip, s.port, s.username, s.password, s.db_name, "disable"}, o);
    case DBType::DS_SQLServer:
      return sqldb::OpenMssql(sqldb::MssqlTarget{s.ip, s.port, s.username, s.password, s.db_name}, o);
    case DBType::DS_SQLite3:
      return sqldb::OpenSqlite(s.file_path, o);
    default:
      return sqldb::Open(DriverName(s.driver_type), dsn, o);
  }
}

void CloseHandle(const std::function<void()>& cancel) {
  if (cancel) cancel();
}

// Index 0 is the empty variant. Without that test two connections with no handle would compare
// equal; otherwise equality means both hold the same shared pointer.
bool SameHandle(const ConnHandle& a, const ConnHandle& b) {
  return a.index() != 0 && a == b;
}

}  // namespace

// Project "p1" with source "7" gives "p1_7". The built-in id carries no project prefix, so all
// projects meet at one entry.
std::string ConnectionID(const std::string& project_id, const std::string& id) {
  if (id == kPredefinedID) return id;
  return project_id + "_" + id;
}

Result<OpenedConn> Connections::BuildConnection(const metadb::Ctx& ctx, const DBSettings& settings) {
  return Build(ctx, settings, client_options_);
}

// The options are a parameter so that BuildAndStore can open the built-in source without the
// SQLite folder limit that client_options_ carries.
Result<OpenedConn> Connections::Build(const metadb::Ctx& ctx, const DBSettings& settings,
                                      const sqldb::Options& client_options) {
  const DBType t = settings.driver_type;
  if (!HasDSNKind(t)) return Error::Plain(fmt::format("数据库类型为[{}],无法创建连接", ToString(t)));
  const std::string dsn = settings.DSN();
  const int v = static_cast<int>(t);
  // Kinds outside this range go on to the Mongo test and, failing that, to the error at the end.
  if (v >= 1 && v <= 8) {
    DS_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, OpenSqlSource(settings, dsn, client_options));
    if (Status st = db->Ping(ctx); !st.ok()) {
      // No closer has been handed out yet, so a handle that fails its ping has to be closed here.
      db->Close();
      return Error::Plain(fmt::format("数据库ping错误:{}", st.error().Text()));
    }
    // The closer captures the shared pointer, so the handle object outlives its entry in conns_
    // for as long as a copy of the closer exists.
    return OpenedConn{db, [db] { db->Close(); }};
  }
  if (t == DBType::DS_Mongo) {
    auto m = sqldb::ConnectMongo(
        sqldb::MongoTarget{settings.ip, settings.port, settings.username, settings.password},
        settings.db_name, ctx);
    if (!m.ok()) return Error::Plain(fmt::format("Mongo客户端创建错误:{}", m.error().Text()));
    std::shared_ptr<sqldb::MongoDatabase> db = *m;
    if (Status st = db->Ping(); !st.ok()) {
      db->Disconnect();
      return Error::Plain(fmt::format("Mongo客户端ping错误:{}", st.error().Text()));
    }
    return OpenedConn{db, [db] { db->Disconnect(); }};
  }
  return Error::Plain(fmt::format("unknown dbType: {}", ToString(t)));  // Access: no client is opened
}

// The id is tested before the DSN, so a bound id gives kID even if its DSN is stored too. The
// answer may be outdated once the reader lock is released; callers must look again under the
// writer lock before changing the maps.
Connections::Found Connections::CheckDuplicate(const std::string& conn_id, const std::string& dsn) {
  ReaderLock lock(mu_);
  if (ds_id_2_uid_.count(conn_id)) return Found::kID;
  if (dsn_2_uid_.count(dsn)) return Found::kDSN;
  return Found::kNone;
}

// The caller must hold mu_ for writing. True means conn was not kept and its handle may need
// closing; false means the pool now holds it. For example, the first source with DSN X gets uid 1
// and false; a second id with DSN X is bound to uid 1 and gets true.
bool Connections::BindOrStoreLocked(const std::string& conn_id, const std::string& dsn, Connection conn) {
  if (ds_id_2_uid_.count(conn_id)) return true;
  if (auto it = dsn_2_uid_.find(dsn); it != dsn_2_uid_.end()) {
    ds_id_2_uid_[conn_id] = it->second;
    return true;
  }
  const std::uint64_t uid = ++counter_;
  dsn_2_uid_[dsn] = uid;
  ds_id_2_uid_[conn_id] = uid;
  conns_[uid] = std::move(conn);
  return false;
}

Status Connections::BuildAndStore(const metadb::Ctx& ctx, const DBDataSource& src) {
  const DBType t = src.Type();
  if (!HasDSNKind(t)) {
    log::Warn("初始化外部数据库连接失败: 不支持创建数据库连接: name={}, type={}", src.name, ToString(t));
    return Error::Plain(fmt::format("不支持创建数据库连接: {}", ToString(t)));
  }
  const std::string dsn = src.config.DSN();
  log::Debug("尝试创建连接:{}", src.config.MaskedDSN());
  const std::string conn_id = ConnectionID(src.project_id, src.id);
  switch (CheckDuplicate(conn_id, dsn)) {
    // A bound id keeps its present connection even when src brings other settings; changed
    // settings go through EditConnection, which unbinds the id first.
    case Found::kID:
      log::Warn("数据源id重复: {}", conn_id);
      return Ok();
    case Found::kDSN: {
      // Sharing an open handle must not bypass the checks of opening one: a user's source that names
      // the metadata file gets no share of the built-in source's handle.
      if (t == DBType::DS_SQLite3 && src.id != kPredefinedID) {
        if (Status allowed = sqldb::CheckSqliteFolder(src.config.file_path, client_options_.sqlite_folder);
            !allowed.ok()) {
          log::Warn("初始化外部数据库连接失败: msg={}, name={}, id={}", allowed.error().Text(), src.name,
                    src.id);
          return allowed;
        }
      }
      WriterLock lock(mu_);
      if (auto it = dsn_2_uid_.find(dsn); it != dsn_2_uid_.end()) {
        log::Info("数据源[{}]配置与已加载的数据库配置重复,复用原连接", conn_id);
        ds_id_2_uid_[conn_id] = it->second;
        return Ok();
      }
      break;  // dropped meanwhile: open a new one
    }
    case Found::kNone:
      break;
  }
  // The built-in source is the service's own metadata database, configured by the operator: the
  // folder that confines the SQLite files of users' sources does not apply to it.
  sqldb::Options own = client_options_;
  own.sqlite_folder.clear();
  auto opened = Build(ctx, src.config, src.id == kPredefinedID ? own : client_options_);
  if (!opened.ok()) {
    log::Warn("初始化外部数据库连接失败: msg={}, name={}, type={}, host={}, port={}, id={}",
              opened.error().Text(), src.name, ToString(t), src.config.ip, src.config.port, src.id);
    return opened.error();
  }
  log::Info("创建数据库连接成功，保存到连接池: name={}, type={}, id={}", src.name, ToString(t), src.id);
  // Copied before opened is moved into the Connection, because a surplus handle is closed after
  // that move.
  auto cancel = opened->cancel;
  bool surplus;
  {
    WriterLock lock(mu_);
    surplus = BindOrStoreLocked(conn_id, dsn, Connection(src, std::move(opened).value()));
  }
  // Another call stored the same id or DSN while this one was opening: keep theirs.
  if (surplus) CloseHandle(cancel);
  return Ok();
}

// When the ping fails, the method returns before the pool takes anything over, and the handle is
// left open with the caller.
Status Connections::StoreNewConnection(const metadb::Ctx& ctx, Connection conn) {
  DS_RETURN_IF_ERROR(PingConnection(ctx, conn));
  const std::string conn_id = ConnectionID(conn.project_id, conn.id);
  const std::string dsn = conn.config.DSN();
  const ConnHandle handle = conn.conn;
  auto cancel = conn.cancel;
  bool surplus;
  {
    WriterLock lock(mu_);
    surplus = BindOrStoreLocked(conn_id, dsn, std::move(conn));
    // A caller may pass a connection it got from LoadConnection under a new id: the DSN matches,
    // so it counts as surplus, yet closing it would cut off the sources already using it.
    if (surplus) {
      // Never close a handle the pool itself holds.
      for (const auto& [uid, stored] : conns_) {
        if (SameHandle(stored.conn, handle)) surplus = false;
      }
    }
  }
  if (surplus) CloseHandle(cancel);
  return Ok();
}

// The copy shares its handle with the pool, so a later drop or CloseAll closes it for the holder
// of the copy as well.
std::optional<Connection> Connections::LoadConnection(const std::string& project_id, const std::string& id) {
  const std::string conn_id = ConnectionID(project_id, id);
  ReaderLock lock(mu_);
  auto it = ds_id_2_uid_.find(conn_id);
  if (it == ds_id_2_uid_.end()) return std::nullopt;
  auto c = conns_.find(it->second);
  if (c == conns_.end()) return std::nullopt;
  return c->second;
}

DBDataSource Connections::MaybeDropConnection(const std::string& project_id, const std::string& id) {
  const std::string conn_id = ConnectionID(project_id, id);
  if (conn_id == kPredefinedID) return {};
  WriterLock lock(mu_);
  auto it = ds_id_2_uid_.find(conn_id);
  if (it == ds_id_2_uid_.end()) return {};
  const std::uint64_t uid = it->second;
  int users = 0;
  // Counts the ids bound to this uid. With three ids on it the count is 3 and just this binding
  // goes; at 1 the handle is closed too.
  for (const auto& [cid, u] : ds_id_2_uid_) users += (u == uid);
  DBDataSource result;
  if (users == 1) {
    if (auto c = conns_.find(uid); c != conns_.end()) {
      CloseHandle(c->second.cancel);
      // The record and the DSN key are both read from the entry, so they must be taken before
      // conns_.erase destroys it.
      result = static_cast<const DBDataSource&>(c->second);
      dsn_2_uid_.erase(c->second.config.DSN());
      conns_.erase(c);
    }
  }
  ds_id_2_uid_.erase(conn_id);
  return result;
}

Status Connections::EditConnection(const metadb::Ctx& ctx, const std::string& project_id,
                                   const std::string& id, const DBSettings& settings) {
  // The drop has to come first, since BuildAndStore returns early for an id that is still bound.
  // The built-in source is not dropped, so an edit of it ends at the empty record below.
  DBDataSource old = MaybeDropConnection(project_id, id);
  if (old.id.empty()) {
    log::Info("修改数据库连接时未发现旧配置，应该调用BuildAndStore");
    return Ok();
  }
  old.config = settings;
  return BuildAndStore(ctx, old);
}

bool Connections::Handleable(DBType t) {
  return IsSQL(t) || t == DBType::DS_Mongo;
}

int Connections::ConnectionsCount() {
  ReaderLock lock(mu_);
  return static_cast<int>(conns_.size());
}

// Here sources counts stored connections: two ids sharing one DSN add 1, not 2. Mongo entries have
// no SQL handle and add nothing to client_connections.
std::map<std::string, Connections::KindFigures> Connections::FiguresByKind() {
  std::map<std::string, KindFigures> out;
  ReaderLock lock(mu_);
  for (const auto& [uid, c] : conns_) {
    KindFigures& f = out[std::string(ToString(c.Type()))];
    ++f.sources;
    if (auto db = c.SqlDB()) f.client_connections += db->OpenConnections();
  }
  return out;
}

// Closes the handles in parallel, so the wait is about that of the slowest one. The lock is held
// until the last thread is joined, so a closer must not call back into the pool, or both would
// wait forever.
void Connections::CloseAll() {
  WriterLock lock(mu_);
  std::vector<std::thread> closers;
  closers.reserve(conns_.size());
  for (auto& [uid, c] : conns_) {
    // Each thread owns a copy of the closer, which lets the maps be cleared while the threads are
    // still running.
    if (c.cancel) closers.emplace_back([cancel = c.cancel] { cancel(); });
  }
  // Restarting the uids is sound only because the three maps are emptied under the same lock,
  // leaving no old uid to collide with.
  counter_ = 0;
  ds_id_2_uid_.clear();
  dsn_2_uid_.clear();
  conns_.clear();
  for (auto& t : closers) t.join();
}

}  // namespace ds::datasource
