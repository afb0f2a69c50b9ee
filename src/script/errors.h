// The script runner's business errors (codes 1000400xx and 1600500xx) and the test callers use to recognise a
// script without a `handler` function.
#pragma once

#include <string>

#include "common/error.h"

namespace ds::script {

inline constexpr int kCodeEngineInit = 100040001;
inline constexpr int kCodeLibraryLoad = 100040002;
inline constexpr int kCodeScriptEval = 100040003;
inline constexpr int kCodeHandlerNotFound = 100040004;
inline constexpr int kCodeRun = 100040005;
inline constexpr int kCodeNotObject = 100040007;
inline constexpr int kCodeNoBuffer = 100040008;
inline constexpr int kCodeNotArrayBuffer = 100040009;
inline constexpr int kCodeOutOfRange = 100040010;
// The run needed more memory than a script may hold.
inline constexpr int kCodeOutOfMemory = 160050050;
// The runner process ended while running the script (a crash, or killed past its limits).
inline constexpr int kCodeRunnerFailed = 160050051;
// No runner process could be started.
inline constexpr int kCodeRunnerUnavailable = 160050052;

// Text of the error a run ends with when it passes the time limit.
inline constexpr const char kTimedOut[] = "script timed out";

namespace errors {

inline Error EngineInit(const std::string& cause) {
  return Error::Wrap(Error::Plain(cause), 400, kCodeEngineInit, nlohmann::json::object(),
                     "初始化脚本引擎错误");
}
inline Error LibraryLoad(const std::string& cause) {
  return Error::Wrap(Error::Plain(cause), 400, kCodeLibraryLoad, nlohmann::json::object(), "加载脚本库错误");
}
inline Error ScriptEval(const std::string& cause) {
  return Error::Wrap(Error::Plain(cause), 400, kCodeScriptEval, nlohmann::json::object(), "脚本解析错误");
}
inline Error HandlerNotFound() {
  return Error::New(400, kCodeHandlerNotFound, nlohmann::json::object(), "脚本函数handler未找到");
}
inline Error Run(const std::string& cause) {
  return Error::Wrap(Error::Plain(cause), 400, kCodeRun, nlohmann::json::object(), "脚本执行错误");
}
inline Error OutOfMemory(const std::string& cause) {
  return Error::Wrap(Error::Plain(cause), 400, kCodeOutOfMemory, nlohmann::json::object(),
                     "脚本内存超出限制");
}
inline Error RunnerFailed(const std::string& cause) {
  return Error::Wrap(Error::Plain(cause), 500, kCodeRunnerFailed, nlohmann::json::object(),
                     "脚本进程异常退出");
}
inline Error RunnerUnavailable(const std::string& cause) {
  return Error::Wrap(Error::Plain(cause), 500, kCodeRunnerUnavailable, nlohmann::json::object(),
                     "脚本进程无法启动");
}
inline Error NotObject() {
  return Error::New(400, kCodeNotObject, nlohmann::json::object(), "参数格式非Object");
}
inline Error NoBuffer() {
  return Error::New(400, kCodeNoBuffer, nlohmann::json::object(), "未找到buffer");
}
inline Error NotArrayBuffer() {
  return Error::New(400, kCodeNotArrayBuffer, nlohmann::json::object(), "参数格式非arrayBuffer");
}
inline Error OutOfRange(long long offset, long long length) {
  return Error::New(400, kCodeOutOfRange, {{"offset", offset}, {"length", length}},
                    fmt::format("offset {} 或 length {} 超出 buffer 大小", offset, length));
}

}  // namespace errors

// True when err says the script defines no global `handler` function; callers treat such a script
// as one that does nothing.
inline bool IsHandlerNotFound(const Error& err) {
  return err.Code() == kCodeHandlerNotFound;
}

}  // namespace ds::script
