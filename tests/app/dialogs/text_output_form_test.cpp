#include "app/dialogs/text_output_form.h"

#include <gtest/gtest.h>

namespace velquarin::app {
namespace {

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

  entries.instruction = "Fix it.\nOnly that.";
  entries.caseSelection = -1;
  entries.modelId = "other/model";
  applyTextOutputEntries(entries, text, rewrite);
  EXPECT_EQ(rewrite.instruction, "Fix it. Only that.");
  EXPECT_EQ(text.typedCase, "none");
  EXPECT_EQ(rewrite.model, "other/model");

  entries.instruction.clear();
  applyTextOutputEntries(entries, text, rewrite);
  EXPECT_EQ(rewrite.instruction, "");
}

TEST(TextOutputForm, AKeyWithAControlCharacterIsRefused) {
  TextOutputEntries entries;
  entries.apiKey = "sk\tor";
  EXPECT_TRUE(textOutputProblem(entries));
  entries.apiKey = " sk-or \n";
  EXPECT_FALSE(textOutputProblem(entries));
  entries.apiKey.clear();
  EXPECT_FALSE(textOutputProblem(entries)) << "an empty key is allowed while rewrite is off";
}

TEST(TextOutputForm, TheStoredModelStaysFirstAndSelectedAfterARefresh) {
  EXPECT_TRUE(initialModelList("").empty());
  EXPECT_EQ(modelSelectionFor({}, ""), -1);

  std::vector<injection::OpenRouterModel> fetched = {{"a/one", "One"}, {"b/two", "Two"}};
  const auto merged = withStoredModel(fetched, "z/mine");
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "z/mine");
  EXPECT_EQ(merged[0].label, "z/mine");
  EXPECT_EQ(modelSelectionFor(merged, "z/mine"), 0);
  EXPECT_EQ(withStoredModel(fetched, "b/two").size(), 2u);
  EXPECT_EQ(modelSelectionFor(fetched, "b/two"), 1);
  EXPECT_EQ(modelSelectionFor(fetched, "gone"), 0);
}

}  // namespace
}  // namespace velquarin::app
