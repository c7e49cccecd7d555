#include "app/dialogs/proxy_words.h"

namespace velquarin::app {

std::string proxyTroubleText(const core::ProxyTrouble& trouble) {
  return "the proxy " + trouble.address + " (from " + trouble.variable + ") " +
         (trouble.kind == core::ProxyTrouble::Kind::silent ? "did not answer" : "could not be reached");
}

}  // namespace velquarin::app
