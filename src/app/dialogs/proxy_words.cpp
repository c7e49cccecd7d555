/*
 * Passes the core's wording for a proxy failure through to the dialogs unchanged.
 */
#include "app/dialogs/proxy_words.h"

#include "core/proxy_environment.h"

namespace velquarin::app {

std::string proxyTroubleText(const core::ProxyTrouble& trouble) { return core::describeProxyTrouble(trouble); }

}  // namespace velquarin::app
