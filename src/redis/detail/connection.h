// One hiredis connection to one server, used by one thread at a time (the pool hands it out).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "redis/options.h"
#include "redis/reply.h"

struct redisContext;

namespace ds::redis::detail {

// What a new connection needs: where, how long to wait, and how to log in.
struct ConnSettings {
  std::string password;
  int db = 0;
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

ConnSettings SettingsFrom(const ClientOptions& o, int db);

// Splits "host:port" (or "[v6]:port").
Result<std::pair<std::string, int>> SplitAddr(const std::string& addr);

// A hiredis reply (`const redisReply*`) as our value.
Reply ConvertReply(const void* hiredis_reply);

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects, AUTHs and SELECTs as the settings ask.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const ConnSettings& s);

  // Sends one command and reads its reply. A server error reply is a Reply of type kError; a
  // transport failure is an Error and leaves the connection broken.
  Result<Reply> Do(const std::vector<std::string>& argv);
  // Sends ASKING and the command in one write and returns the command's reply.
  Result<Reply> DoAsking(const std::vector<std::string>& argv);

  // Reads one more reply (a subscribed connection's next message).
  Result<Reply> Read() { return ReadReply(); }
  // Shuts the socket down from another thread: a read waiting on it ends with an error.
  void Interrupt();
  // Asks the kernel to probe an idle connection, so a peer that vanished is noticed.
  void KeepAlive();

  // Broken connections are dropped by the pool instead of being reused.
  bool broken() const { return broken_; }
  // The last transport failure was the server closing the connection (nothing was executed).
  bool closed_by_server() const { return closed_by_server_; }
  const std::string& addr() const { return addr_; }

 private:
  Conn(redisContext* ctx, std::string addr) : ctx_(ctx), addr_(std::move(addr)) {}
  Error TransportError(const char* op);
  Result<Reply> ReadReply();

  redisContext* ctx_;
  std::string addr_;
  bool broken_ = false;
  bool closed_by_server_ = false;
};

}  // namespace ds::redis::detail
