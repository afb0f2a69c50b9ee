// The service configuration record. Read once at start-up (config/loader.h) and read-only afterwards.
// Every record lists its members once in Visit(), which drives decoding, defaults and printing.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ds::config {

using StringMap = std::map<std::string, std::string>;

struct EtcdSettings {
  std::vector<std::string> Endpoints;
  int DialTimeout = 0;  // seconds; 0: no timeout
  std::string Username;
  std::string Password;
  double AutoSyncInterval = 0;  // seconds; 0: never
  template <class V>
  void Visit(V& v) {
    v("Endpoints", Endpoints);
    v("DialTimeout", DialTimeout);
    v("Username", Username);
    v("Password", Password);
    v("AutoSyncInterval", AutoSyncInterval);
  }
};

struct SyslogConfig {
  std::string ProjectId;
  template <class V>
  void Visit(V& v) {
    v("ProjectId", ProjectId);
  }
};

struct LogConfig {
  int Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int RotationSize = 0;  // MB
  int RotationCount = 0;
  int MaxAge = 0;  // days
  SyslogConfig Syslog;
  bool Access = true;  // one info line per answered HTTP request
  template <class V>
  void Visit(V& v) {
    v("Level", Level);
    v("Access", Access);
    v("Format", Format);
    v("Output", Output);
    v("OutputFile", OutputFile);
    v("RotationSize", RotationSize);
    v("RotationCount", RotationCount);
    v("MaxAge", MaxAge);
    v("Syslog", Syslog);
  }
};

struct MySQLConfig {
  std::string Host;
  int Port = 0;
  std::string User, Password, DBName, Parameters;
  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("User", User);
    v("Password", Password);
    v("DBName", DBName);
    v("Parameters", Parameters);
  }
};

struct PostgresConfig {
  std::string Host;
  int Port = 0;
  std::string User, Password, DBName, SSLMode;
  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("User", User);
    v("Password", Password);
    v("DBName", DBName);
    v("SSLMode", SSLMode);
  }
};

struct Sqlite3Config {
  std::string Path;
  template <class V>
  void Visit(V& v) {
    v("Path", Path);
  }
};

struct DatabaseConfig {
  std::string DBType;
  MySQLConfig MySQL;
  PostgresConfig Postgres;
  Sqlite3Config Sqlite3;
  bool Debug = false;
  int LogLevel = 0;      // 0 means 3 (warnings)
  int MaxOpenConns = 0;  // 0: unlimited
  int MaxIdleConns = 0;
  int MaxLifetime = 0;  // seconds; 0: unlimited
  template <class V>
  void Visit(V& v) {
    v("DBType", DBType);
    v("MySQL", MySQL);
    v("Postgres", Postgres);
    v("Sqlite3", Sqlite3);
    v("Debug", Debug);
    v("LogLevel", LogLevel);
    v("MaxOpenConns", MaxOpenConns);
    v("MaxIdleConns", MaxIdleConns);
    v("MaxLifetime", MaxLifetime);
  }
};

struct JWTAuthConfig {
  std::string SigningMethod;
  std::string SigningKey;
  int Expired = 0;  // seconds
  std::string RedisPrefix;
  template <class V>
  void Visit(V& v) {
    v("SigningMethod", SigningMethod);
    v("SigningKey", SigningKey);
    v("Expired", Expired);
    v("RedisPrefix", RedisPrefix);
  }
};

struct RedisConfig {
  std::string Type;
  std::vector<std::string> Addrs;
  std::string Password;
  int PoolSize = 0;
  template <class V>
  void Visit(V& v) {
    v("Type", Type);
    v("Addrs", Addrs);
    v("Password", Password);
    v("PoolSize", PoolSize);
  }
};

struct RateLimiterConfig {
  bool Enable = false;
  int Count = 0;
  int RedisDB = 0;
  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
    v("Count", Count);
    v("RedisDB", RedisDB);
  }
};

struct HTTPServerConfig {
  std::string Host;
  int Port = 0;
  int Timeout = 0;         // seconds
  int MaxConnections = 0;  // open connections at most; 0 means 10000
  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("Timeout", Timeout);
    v("MaxConnections", MaxConnections);
  }
};

struct GRPCServerConfig {
  std::string Host;
  int Port = 0;
  int Timeout = 0;  // seconds
  int Limit = 0;    // MiB one message may have; 0 means 4
  int Workers = 0;  // calls served at once (a bounded pool); 0 means 32
  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("Timeout", Timeout);
    v("Limit", Limit);
    v("Workers", Workers);
  }
};

struct ServerConfig {
  StringMap Metadata;
  HTTPServerConfig HTTP;
  GRPCServerConfig GRPC;
  // Seconds the shutdown waits for requests in flight (gRPC calls at most 5 of them); 0 means 30.
  // Requests still running then are cancelled; the process ends at the latest a fixed allowance
  // after it, whatever a clean-up is waiting for.
  int ShutdownTimeout = 0;
  template <class V>
  void Visit(V& v) {
    v("Metadata", Metadata);
    v("HTTP", HTTP);
    v("GRPC", GRPC);
    v("ShutdownTimeout", ShutdownTimeout);
  }
};

struct EndpointConfig {
  StringMap Metadata;
  std::string Host;
  template <class V>
  void Visit(V& v) {
    v("Metadata", Metadata);
    v("Host", Host);
  }
};

struct RootConfig {
  std::string UserName;
  template <class V>
  void Visit(V& v) {
    v("UserName", UserName);
  }
};

struct CORSConfig {
  bool Enable = false;
  std::vector<std::string> AllowOrigins, AllowMethods, AllowHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds
  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
    v("AllowOrigins", AllowOrigins);
    v("AllowMethods", AllowMethods);
    v("AllowHeaders", AllowHeaders);
    v("AllowCredentials", AllowCredentials);
    v("MaxAge", MaxAge);
  }
};

struct GZIPConfig {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions, ExcludedPaths;
  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
    v("ExcludedExtentions", ExcludedExtentions);
    v("ExcludedPaths", ExcludedPaths);
  }
};

struct TraceConfig {
  bool Enable = false;
  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
  }
};

struct APIConfig {
  std::string EtcdConfig;
  StringMap Metadata;
  StringMap Services;
  std::string Type;
  std::string ProjectId;
  std::string AK, SK;
  int Timeout = 0;  // seconds; 0 means 120
  int Limit = 0;
  bool Debug = false;
  template <class V>
  void Visit(V& v) {
    v("EtcdConfig", EtcdConfig);
    v("Metadata", Metadata);
    v("Services", Services);
    v("Type", Type);
    v("ProjectId", ProjectId);
    v("AK", AK);
    v("SK", SK);
    v("Timeout", Timeout);
    v("Limit", Limit);
    v("Debug", Debug);
  }
};

// Settings of this service beyond the platform-wide record.
struct ScriptConfig {
  std::string PackagesDir;  // empty: "packages" beside the binary, then ./packages
  int TimeoutSec = 0;       // run-time limit of one script run; 0 means 10
  int HeapMB = 0;           // heap limit of one script engine; 0 means 64
  int MemoryMB = 0;         // all memory one script run may hold (array buffers included); 0 means 256
  int MaxEngines = 0;       // prepared engines kept at once, least recently used evicted; 0 means 32
  template <class V>
  void Visit(V& v) {
    v("PackagesDir", PackagesDir);
    v("TimeoutSec", TimeoutSec);
    v("HeapMB", HeapMB);
    v("MemoryMB", MemoryMB);
    v("MaxEngines", MaxEngines);
  }
};

// Where outbound HTTP requests (invocations, token requests) may connect. Loopback, link-local,
// private, multicast and unspecified addresses and the service's own listeners are refused unless
// Allow names them; Deny wins over Allow. Entries are CIDRs ("10.0.0.0/8", "::1/128"), addresses
// or host names (exact, or "*.example.com" for every subdomain).
struct EgressConfig {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  template <class V>
  void Visit(V& v) {
    v("Allow", Allow);
    v("Deny", Deny);
  }
};

// Limits of the invocation of database and HTTP interfaces.
struct InvokeConfig {
  int StatementTimeoutSec = 30;  // longest run of one statement; it is cancelled on the server after; 0: none
  int MaxRows = 100000;          // rows one query may answer with; 0: no bound
  int MaxBytesMB = 64;           // cell bytes one query may answer with; 0: no bound
  int HttpMaxBodyMB = 16;        // body bytes one upstream HTTP answer may have; 0: no bound
  int HttpMaxRedirects = 5;      // redirects one upstream request follows (http and https only); 0: none
  EgressConfig Egress;
  // Invocations and previews one project runs at once; 0: a quarter of the request workers (at least 1).
  int MaxConcurrentPerProject = 0;
  // Callers of one project waiting for a free slot at most; 0: four times the concurrency.
  int MaxQueuedPerProject = 0;
  // Times an invocation may pass through this service again (counted in a request header); 0 means 3.
  int MaxHops = 0;
  // Seconds before an OAuth2 access token expires at which it is refreshed; 0 means 60.
  int OAuth2RefreshMarginSec = 0;
  template <class V>
  void Visit(V& v) {
    v("Egress", Egress);
    v("MaxConcurrentPerProject", MaxConcurrentPerProject);
    v("MaxQueuedPerProject", MaxQueuedPerProject);
    v("MaxHops", MaxHops);
    v("OAuth2RefreshMarginSec", OAuth2RefreshMarginSec);
    v("StatementTimeoutSec", StatementTimeoutSec);
    v("MaxRows", MaxRows);
    v("MaxBytesMB", MaxBytesMB);
    v("HttpMaxBodyMB", HttpMaxBodyMB);
    v("HttpMaxRedirects", HttpMaxRedirects);
  }
};

// Dataset previews.
struct PreviewConfig {
  // Rows one dataset preview reads at most, whatever its caller asks (a preview asks 1000 unless told
  // otherwise); 0 or less means 1000.
  int MaxRows = 1000;
  // Seconds a saved view's or dataset's preview result is kept and answers the same preview again;
  // 0: none kept (identical previews running at once still run once).
  int CacheSec = 0;
  template <class V>
  void Visit(V& v) {
    v("MaxRows", MaxRows);
    v("CacheSec", CacheSec);
  }
};

// Results kept for query interfaces (`setting.cache.ttlSec`) and previews (`Preview.CacheSec`).
struct ResultCacheConfig {
  int MaxMB = 64;          // bytes of kept results at most; 0: nothing is kept
  int MaxEntries = 10000;  // kept results at most
  bool Collapse = true;    // identical reads running at once run once
  template <class V>
  void Visit(V& v) {
    v("MaxMB", MaxMB);
    v("MaxEntries", MaxEntries);
    v("Collapse", Collapse);
  }
};

// Table-style queries on datasets (GET /ds/dataset/jst/data/:tableId).
struct TableQueryConfig {
  // Rows one answer has at most: a query without a limit gets this many, a larger limit is cut to it;
  // 0 or less means 1000.
  int MaxRows = 1000;
  template <class V>
  void Visit(V& v) {
    v("MaxRows", MaxRows);
  }
};

// External data sources.
struct SourcesConfig {
  // The only folder whose SQLite files "db" groups may open (links and ".." resolved first); empty:
  // "data/sources" under the working directory. Never unrestricted: a source path names a file on
  // the service's own disk.
  std::string SqliteFolder;
  // Raw SQL statements (interfaces in raw mode, SQL datasets) on the built-in source, which is the
  // service's own metadata database. Off: refused. On: they run read-only and see only the calling
  // project's own schema (PostgreSQL: a role per project; SQLite: the project's own file).
  bool BuiltinRawSQL = false;
  template <class V>
  void Visit(V& v) {
    v("SqliteFolder", SqliteFolder);
    v("BuiltinRawSQL", BuiltinRawSQL);
  }
};

// The keys that encrypt stored secrets (passwords, API keys, tokens in group and interface settings).
// Never kept in the metadata database; the environment variable DS_SECRETS_KEY also gives Key.
struct SecretsConfig {
  std::string Key;                   // base64 of 32 bytes: the current key
  std::string KeyFile;               // a file holding the current key in base64 (used when Key is empty)
  std::string KeyId;                 // the current key's id; empty: derived from the key
  std::vector<std::string> OldKeys;  // earlier keys as "id:base64": still decrypt, never encrypt
  template <class V>
  void Visit(V& v) {
    v("Key", Key);
    v("KeyFile", KeyFile);
    v("KeyId", KeyId);
    v("OldKeys", OldKeys);
  }
};

struct AppConfig {
  std::string ServerName;
  std::string RunMode;
  std::string EtcdConfig;
  EtcdSettings Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  bool Metrics = true;  // serve GET /metrics
  LogConfig Log;
  DatabaseConfig Database;
  JWTAuthConfig JWTAuth;
  RedisConfig Redis;
  RateLimiterConfig RateLimiter;
  ServerConfig Server;
  std::vector<EndpointConfig> Endpoints;
  std::string LocaleDir;
  RootConfig Root;
  CORSConfig CORS;
  GZIPConfig GZIP;
  TraceConfig Trace;
  APIConfig API;
  ScriptConfig Script;
  InvokeConfig Invoke;
  PreviewConfig Preview;
  ResultCacheConfig ResultCache;
  TableQueryConfig TableQuery;
  SourcesConfig Sources;
  SecretsConfig Secrets;
  // Non-empty: a single-project deployment ("default") in this language; the platform is not asked for
  // project languages.
  std::string SingleProjectLanguage;
  template <class V>
  void Visit(V& v) {
    v("ServerName", ServerName);
    v("RunMode", RunMode);
    v("EtcdConfig", EtcdConfig);
    v("Etcd", Etcd);
    v("PrintConfig", PrintConfig);
    v("Swagger", Swagger);
    v("Metrics", Metrics);
    v("Log", Log);
    v("Database", Database);
    v("JWTAuth", JWTAuth);
    v("Redis", Redis);
    v("RateLimiter", RateLimiter);
    v("Server", Server);
    v("Endpoints", Endpoints);
    v("LocaleDir", LocaleDir);
    v("Root", Root);
    v("CORS", CORS);
    v("GZIP", GZIP);
    v("Trace", Trace);
    v("API", API);
    v("Script", Script);
    v("Invoke", Invoke);
    v("Preview", Preview);
    v("ResultCache", ResultCache);
    v("TableQuery", TableQuery);
    v("Sources", Sources);
    v("Secrets", Secrets);
    v("SingleProjectLanguage", SingleProjectLanguage);
  }
};

struct Config {
  AppConfig App;
  bool SQLDebug = false;
  int CacheSec = 0;
  bool TS2Date = false;
  std::string MigratePW;
  template <class V>
  void Visit(V& v) {
    v("App", App);
    v("SQLDebug", SQLDebug);
    v("CacheSec", CacheSec);
    v("TS2Date", TS2Date);
    v("MigratePW", MigratePW);
  }
};

// Start-up options: the file named on the command line and the build's version string.
struct Options {
  std::string ConfigFile = "./configs/config.yaml";
  std::string Version = "v4.6.1";
};

inline constexpr const char* kVersion = "v4.6.1";

}  // namespace ds::config
