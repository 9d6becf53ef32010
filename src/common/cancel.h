// A run's cancel request, shared between the window that asks and the worker
// that stops. Copies share one flag.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kest {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool cancelled() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The reserved error text of a step that stopped because its run was cancelled.
inline constexpr std::string_view CANCELLED = "__CANCELLED__";

// The error of a step that stopped because its run was cancelled: the code
// Cancelled, which callers decide by, and the text CANCELLED.
inline Error cancelled_error() { return fail(std::string(CANCELLED), ErrorCode::Cancelled); }

}  // namespace kest
