/*
 * Checks the text output dialog's form logic with no window at all, by calling its free functions
 * directly on hand-built values. applyTextOutputEntries copies the collected entries into the text
 * and rewrite records, and textOutputProblem judges the key. withStoredModel, modelSelectionFor
 * and initialModelList keep the stored model in the list, and modelListFailureText words a failed
 * refresh from an HTTP response.
 */
#include "app/dialogs/text_output_form.h"

#include <gtest/gtest.h>

namespace velquarin::app {
namespace {

// The affixes keep their blanks and the newline in the suffix becomes a space; the key is trimmed,
// case row 1 becomes "upper", and an empty modelId keeps the stored model.
TEST(TextOutputForm, OkStoresTextsOnOneLineAndTheBuiltInInstructionAsEmpty) {
  core::TextOutputSettings text;
  core::RewriteSettings rewrite;
  rewrite.model = "kept/model";
  TextOutputEntries entries;
  entries.prefix = "  ";
  entries.suffix = "\u00bb #\n\"q\"";
  entries.remove = ",;";
  entries.caseSelection = 1;
  entries.rewriteEnabled = true;
  entries.apiKey = "  sk-or-1 ";
  // The text the dialog shows for an empty stored instruction; handing it back stores "" again.
  entries.instruction = shownInstruction("");
  entries.sendAppName = true;
  applyTextOutputEntries(entries, text, rewrite);
  EXPECT_EQ(text.typedPrefix, "  ");
  EXPECT_EQ(text.typedSuffix, "\u00bb # \"q\"");
  EXPECT_EQ(text.typedRemove, ",;");
  EXPECT_EQ(text.typedCase, "upper");
  EXPECT_TRUE(rewrite.enabled);
  EXPECT_EQ(rewrite.apiKey, "sk-or-1");
  EXPECT_EQ(rewrite.instruction, "");
  EXPECT_TRUE(rewrite.sendAppName);
  EXPECT_EQ(rewrite.model, "kept/model") << "no selection keeps the model";

  // The same records go through a second pass: a two-line instruction is joined with a space, case
  // row -1 gives "none", and a chosen model replaces the stored one.
  entries.instruction = "Fix it.\nOnly that.";
  entries.caseSelection = -1;
  entries.modelId = "other/model";
  applyTextOutputEntries(entries, text, rewrite);
  EXPECT_EQ(rewrite.instruction, "Fix it. Only that.");
  EXPECT_EQ(text.typedCase, "none");
  EXPECT_EQ(rewrite.model, "other/model");

  // A cleared instruction is also stored as "".
  entries.instruction.clear();
  applyTextOutputEntries(entries, text, rewrite);
  EXPECT_EQ(rewrite.instruction, "");
}

TEST(TextOutputForm, AKeyWithAControlCharacterIsRefused) {
  TextOutputEntries entries;
  entries.apiKey = "sk\tor";
  EXPECT_TRUE(textOutputProblem(entries));
  // Blanks and a trailing newline around the key are accepted; only a control character inside the
  // key is refused.
  entries.apiKey = " sk-or \n";
  EXPECT_FALSE(textOutputProblem(entries));
  entries.apiKey.clear();
  EXPECT_FALSE(textOutputProblem(entries)) << "an empty key is allowed while rewrite is off";
}

// Without a stored model the initial list is empty and the selection is -1.
TEST(TextOutputForm, TheStoredModelStaysFirstAndSelectedAfterARefresh) {
  EXPECT_TRUE(initialModelList("").empty());
  EXPECT_EQ(modelSelectionFor({}, ""), -1);

  std::vector<injection::OpenRouterModel> fetched = {{"a/one", "One"}, {"b/two", "Two"}};
  // "z/mine" is not among the two fetched models, so it is put first, labelled with its id, giving
  // 3 entries with selection 0.
  const auto merged = withStoredModel(fetched, "z/mine");
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "z/mine");
  EXPECT_EQ(merged[0].label, "z/mine");
  EXPECT_EQ(modelSelectionFor(merged, "z/mine"), 0);
  // A stored model that was fetched is not added twice, so the size stays 2 and the selection is
  // its row, 1.
  EXPECT_EQ(withStoredModel(fetched, "b/two").size(), 2u);
  EXPECT_EQ(modelSelectionFor(fetched, "b/two"), 1);
  // An id that is in no entry selects row 0.
  EXPECT_EQ(modelSelectionFor(fetched, "gone"), 0);
}

// The line under the model list after a failed refresh: why, what to do, the
// HTTP client's text, and that the list stays.
TEST(TextOutputForm, AFailedRefreshSaysWhyAndNamesAProxyThatCouldNotBeUsed) {
  // Builds a response; status 0 stands for no HTTP answer, and `proxy` is set only when a proxy
  // was involved.
  const auto response = [](int status, std::string error, std::optional<core::ProxyTrouble> proxy = {}) {
    core::HttpResponse r;
    r.status = status;
    r.error = std::move(error);
    r.proxyTrouble = std::move(proxy);
    return r;
  };
  using Kind = core::ProxyTrouble::Kind;
  const std::string kept = ". The list keeps the models it had.";
  // With status 0 the text names either OpenRouter or the proxy with its address and source
  // variable, where unreachable and silent are worded differently, and it appends the client's
  // error in parentheses; a 503 or an empty 200 has no parentheses.
  const struct {
    core::HttpResponse response;
    std::string text;
  } cases[] = {
      {response(0, "Could not resolve host: openrouter.ai"),
       "Could not refresh the models: OpenRouter could not be reached \u2014 check the network connection, then "
       "press Refresh again (Could not resolve host: openrouter.ai)" +
           kept},
      {response(0, "Failed to connect to 127.0.0.1 port 9",
                core::ProxyTrouble{Kind::unreachable, "127.0.0.1:9", "HTTPS_PROXY"}),
       "Could not refresh the models: the proxy 127.0.0.1:9 (from HTTPS_PROXY) could not be reached \u2014 check "
       "the proxy, then press Refresh again (Failed to connect to 127.0.0.1 port 9)" +
           kept},
      {response(0, "Timeout was reached", core::ProxyTrouble{Kind::silent, "proxy.lan:3128", "https_proxy"}),
       "Could not refresh the models: the proxy proxy.lan:3128 (from https_proxy) did not answer \u2014 check the "
       "proxy, then press Refresh again (Timeout was reached)" +
           kept},
      {response(503, ""),
       "Could not refresh the models: OpenRouter answered 503 \u2014 press Refresh again later" + kept},
      {response(200, ""),
       "Could not refresh the models: OpenRouter listed no model \u2014 press Refresh again later" + kept},
  };
  for (const auto& c : cases) EXPECT_EQ(modelListFailureText(c.response), c.text);
}

}  // namespace
}  // namespace velquarin::app
