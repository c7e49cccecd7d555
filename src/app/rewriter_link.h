// Connects the rewriter to the typing desk: typed texts go to it, and its
// accepted corrections come back through TypingDesk::applyRewrite.
#pragma once

#include <memory>

#include "app/typing_desk.h"
#include "injection/rewriter.h"

namespace velquarin::app {

// Owns the rewriter (and with it its thread, joined when this goes).
class RewriterLink {
 public:
  virtual ~RewriterLink() = default;
  // After the rewrite settings changed.
  virtual void configure(const core::RewriteSettings& settings) = 0;
};

// `environment` reaches the rewrite service and the clock; tests give their own.
std::unique_ptr<RewriterLink> connectRewriter(TypingDesk& desk, injection::RewriterEnvironment environment = {});

}  // namespace velquarin::app
