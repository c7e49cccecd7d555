// Built instead of rewriter_link.cpp while the rewriter is not part of the
// build: typed texts are simply not offered for a rewrite.
#include "app/rewriter_link.h"

namespace velquarin::app {

std::unique_ptr<RewriterLink> connectRewriter(Dictation&) { return nullptr; }

}  // namespace velquarin::app
