#include "app/rewriter_link.h"

#include "injection/rewriter.h"

namespace velquarin::app {

namespace {

class OpenRouterLink final : public RewriterLink {
 public:
  explicit OpenRouterLink(Dictation& dictation)
      : rewriter_([&dictation](std::uint64_t sequence, std::size_t typedUnits, const std::string& reply) {
          return dictation.applyRewrite(sequence, typedUnits, reply);
        }) {
    rewriter_.configure(dictation.rewriteSnapshot());
    RewriteHooks hooks;
    hooks.submit = [this](RewriteOffer offer) {
      injection::RewriteRequest request;
      request.text = std::move(offer.text);
      request.language = std::move(offer.language);
      request.priorContext = std::move(offer.priorContext);
      request.appName = std::move(offer.appName);
      request.window = offer.window;
      request.sequence = offer.sequence;
      rewriter_.submit(std::move(request));
    };
    hooks.clear = [this] { rewriter_.clear(); };
    dictation.setRewriteHooks(std::move(hooks));
  }
  void configure(const core::RewriteSettings& settings) override { rewriter_.configure(settings); }

 private:
  injection::Rewriter rewriter_;
};

}  // namespace

std::unique_ptr<RewriterLink> connectRewriter(Dictation& dictation) {
  return std::make_unique<OpenRouterLink>(dictation);
}

}  // namespace velquarin::app
