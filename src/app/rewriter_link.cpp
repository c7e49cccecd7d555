/*
 * Creates an injection::Rewriter and wires it to a TypingDesk in both directions. Replies from the
 * rewriter go straight to TypingDesk::applyRewrite. The desk reaches the rewriter only through the
 * submit and clear hooks installed here, and those hooks capture this link. The destructor
 * therefore empties the hooks, and its body runs before the rewriter_ member is destroyed.
 */
#include "app/rewriter_link.h"

namespace velquarin::app {

namespace {

class OpenRouterLink final : public RewriterLink {
 public:
  OpenRouterLink(TypingDesk& desk, injection::RewriterEnvironment environment)
      : desk_(desk),
        rewriter_([&desk](std::uint64_t sequence, std::size_t typedChars,
                          const std::string& reply) { return desk.applyRewrite(sequence, typedChars, reply); },
                  std::move(environment)) {
    // The rewriter starts with the desk's current rewrite settings. Later changes arrive through
    // configure.
    rewriter_.configure(desk.rewriteSettings());
    RewriteHooks hooks;
    hooks.submit = [this](injection::RewriteRequest request) { rewriter_.submit(std::move(request)); };
    hooks.clear = [this] { rewriter_.clear(); };
    desk.setRewriteHooks(std::move(hooks));
  }
  // The desk may outlive the rewriter: nothing more is submitted to it.
  ~OpenRouterLink() override { desk_.setRewriteHooks({}); }
  void configure(const core::RewriteSettings& settings) override { rewriter_.configure(settings); }

 private:
  TypingDesk& desk_;
  injection::Rewriter rewriter_;
};

}  // namespace

std::unique_ptr<RewriterLink> connectRewriter(TypingDesk& desk, injection::RewriterEnvironment environment) {
  return std::make_unique<OpenRouterLink>(desk, std::move(environment));
}

}  // namespace velquarin::app
