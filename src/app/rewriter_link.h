// Connects the rewriter to the dictation: typed texts go to it, and its
// accepted corrections come back through Dictation::applyRewrite.
#pragma once

#include <memory>

#include "app/dictation.h"

namespace velquarin::app {

// Owns the rewriter (and with it its thread, joined when this goes).
class RewriterLink {
 public:
  virtual ~RewriterLink() = default;
  // After the text output settings changed.
  virtual void configure(const core::RewriteSettings& settings) = 0;
};

std::unique_ptr<RewriterLink> connectRewriter(Dictation& dictation);

}  // namespace velquarin::app
