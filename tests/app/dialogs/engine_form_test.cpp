/*
 * Checks the window-free form logic behind the engine settings dialog. It covers the title built
 * from an engine's description, the refusals of checkEngineEntries, and how applyEngineEntries and
 * listingOptions turn the raw EngineEntries of the dialog into stt::EngineOptions. Most cases
 * build entries through entriesWith and set only the fields under test, so each expectation shows
 * one rule: trimming, line breaks in the prompt, selection rows mapped to stored values, and -1
 * keeping what was stored. A log capture checks the line written on every save with a model
 * choice.
 */
#include "app/dialogs/engine_form.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace velquarin::app {
namespace {

using stt::EngineKind;
using stt::EngineOptions;

// Starts from default-constructed entries and lets the lambda, which gets them by reference, set
// only the fields a case cares about, so every other field keeps its default.
template <class Set>
EngineEntries entriesWith(Set set) {
  EngineEntries entries;
  set(entries);
  return entries;
}

// Each expected title is the engine's label followed by an em dash and "engine settings", with no
// accelerator marker left in it.
TEST(EngineForm, TitleIsTheMenuLabelWithoutItsAccelerator) {
  EXPECT_EQ(engineDialogTitle(stt::describeEngine(EngineKind::google)), "Google Speech-to-Text \u2014 engine settings");
  EXPECT_EQ(engineDialogTitle(stt::describeEngine(EngineKind::speechmatics)), "Speechmatics \u2014 engine settings");
  EXPECT_EQ(engineDialogTitle(stt::describeEngine(EngineKind::ct2)),
            "faster-whisper CT2 (local) \u2014 engine settings");
}

TEST(EngineForm, OkRefusesAMissingOrUnusableKeyAndAMissingOrMistypedResourceName) {
  const stt::EngineInfo azure = stt::describeEngine(EngineKind::azure);
  // 63 characters is the longest resource name accepted and 64 the first length refused, so the
  // two strings sit on either side of the limit.
  const std::string longestLabel(63, 'r');
  const std::string tooLongLabel(64, 'r');
  // Each row pairs a typed key and endpoint with the caption of the problem expected. A blank-only
  // key counts as missing, while a tab or other control character between its characters makes it
  // invalid. "  abc\n" with "  my-res-1 " passes because both are trimmed first, and a non-ASCII
  // letter in the key is accepted.
  const struct {
    const char* key;
    const char* endpoint;
    const char* caption;  // empty: accepted
  } cases[] = {
      {"", "myres", "Missing API key"},
      {" \t ", "myres", "Missing API key"},
      {"abc\tdef", "myres", "Invalid API key"},
      {"abc\x1b[2Jdef", "myres", "Invalid API key"},
      {"abc\xc2\x85"
       "def",
       "myres", "Invalid API key"},
      {"abc", "", "Missing endpoint"},
      {"abc", "   ", "Missing endpoint"},
      {"abc", "https://myres.cognitiveservices.azure.com/", "Invalid resource name"},
      {"abc", "evil.example#", "Invalid resource name"},
      {"abc", "-myres", "Invalid resource name"},
      {"abc", "myres-", "Invalid resource name"},
      {"abc", tooLongLabel.c_str(), "Invalid resource name"},
      {"abc", longestLabel.c_str(), ""},
      {"  abc\n", "  my-res-1 ", ""},
      {"cl\u00e9", "myres", ""},
  };
  for (const auto& c : cases) {
    EngineEntries entries;
    entries.apiKey = c.key;
    entries.endpoint = c.endpoint;
    const auto problem = checkEngineEntries(azure, entries);
    // The streamed message is only built when the expectation fails, which is exactly when problem
    // holds a value, so the dereference there never meets an empty result.
    if (*c.caption == '\0') {
      EXPECT_FALSE(problem) << c.key << " / " << c.endpoint << ": " << problem->caption;
    } else {
      // ASSERT ends the case before problem is dereferenced below when no problem came back.
      ASSERT_TRUE(problem) << c.key << " / " << c.endpoint;
      EXPECT_EQ(problem->caption, c.caption);
      // The expected field follows from the caption: any caption containing "key" points at the
      // API key, every other caption at the endpoint, so "Invalid resource name" expects
      // Field::endpoint.
      EXPECT_EQ(problem->field, std::string(c.caption).find("key") != std::string::npos
                                    ? EntryProblem::Field::apiKey
                                    : EntryProblem::Field::endpoint);
    }
  }
  // A blank endpoint with a key set brings out the longer text for the missing endpoint, which
  // differs from its short caption.
  const auto missing = checkEngineEntries(azure, entriesWith([](EngineEntries& e) {
                                            e.apiKey = "k";
                                            e.endpoint = " ";
                                          }));
  EXPECT_EQ(missing->text, "This engine needs an endpoint \u2014 its key does not say where to send the audio.");
  EXPECT_EQ(checkEngineEntries(azure, entriesWith([](EngineEntries& e) { e.apiKey = ""; }))->text,
            "An API key is required for this engine.");
  // It says what a resource name must be, which the refused one is not.
  EXPECT_EQ(checkEngineEntries(azure, entriesWith([](EngineEntries& e) {
                                 e.apiKey = "k";
                                 e.endpoint = "my.res/x";
                               }))
                ->text,
            "A resource name must be the bit before .cognitiveservices.azure.com, not the whole address: 1 to 63 "
            "characters, each a letter (A\u2013Z, a\u2013z), a digit or a hyphen, and no hyphen first or last.");

  // The region is a choice and is never refused; a local engine has no key.
  EXPECT_FALSE(checkEngineEntries(stt::describeEngine(EngineKind::speechmatics), entriesWith([](EngineEntries& e) {
                                    e.apiKey = "k";
                                    e.extraSelection = -1;
                                  })));
  EXPECT_FALSE(checkEngineEntries(stt::describeEngine(EngineKind::whisperCpp), EngineEntries{}));
}

// The key loses its blanks and the trailing CR LF, and each line break in the prompt becomes one
// blank: "Alpha,\nBeta,\r\nGamma" becomes "Alpha, Beta, Gamma", with the CR LF pair giving a
// single blank.
TEST(EngineForm, OkStoresTheKeyTrimmedTheEndpointTrimmedAndThePromptOnOneLine) {
  const stt::EngineInfo azure = stt::describeEngine(EngineKind::azure);
  EngineOptions options;
  EngineEntries entries;
  entries.apiKey = " key-123\r\n";
  entries.endpoint = "  myres ";
  entries.language = "";
  entries.prompt = "Alpha,\nBeta,\r\nGamma";
  // Each switch pairs a pointer to a bool member of EngineOptions with the state of its box, so
  // applyEngineEntries writes through the member pointer.
  entries.switches = {{&EngineOptions::profanityFilter, true}};
  applyEngineEntries(azure, entries, options);
  EXPECT_EQ(options.apiKey, "key-123");
  EXPECT_EQ(options.endpoint, "myres");
  EXPECT_EQ(options.language, "");
  EXPECT_EQ(options.prompt, "Alpha, Beta, Gamma");
  EXPECT_TRUE(options.profanityFilter);
}

// Selections are row indexes into the engine's choices. For the speechmatics kind, extra row 1
// stores endpoint "us1" and model row 0 stores "melia-1", replacing the "eu1" and "enhanced" set
// before.
TEST(EngineForm, SelectionsWriteTheirRowsAndAMissingSelectionKeepsTheStoredValue) {
  const stt::EngineInfo speechmatics = stt::describeEngine(EngineKind::speechmatics);
  EngineOptions options;
  options.model = "enhanced";
  options.endpoint = "eu1";
  applyEngineEntries(speechmatics, entriesWith([](EngineEntries& e) {
                       e.apiKey = "k";
                       e.extraSelection = 1;
                       e.modelSelection = 0;
                       e.language = "de";
                     }),
                     options);
  EXPECT_EQ(options.endpoint, "us1");
  EXPECT_EQ(options.model, "melia-1");
  EXPECT_EQ(options.language, "de");

  // With both selections at -1 nothing is chosen, so the values written by the first apply stay.
  applyEngineEntries(speechmatics, entriesWith([](EngineEntries& e) {
                       e.apiKey = "k";
                       e.extraSelection = -1;
                       e.modelSelection = -1;
                     }),
                     options);
  EXPECT_EQ(options.endpoint, "us1");
  EXPECT_EQ(options.model, "melia-1");

  const stt::EngineInfo whisper = stt::describeEngine(EngineKind::whisperCpp);
  EngineOptions local;
  // 7 lies outside the GPU choices. Per the message below, it shows as Auto, row 0, and OK then
  // stores 0.
  local.gpuMode = 7;
  applyEngineEntries(whisper, entriesWith([](EngineEntries& e) {
                       e.modelSelection = 0;
                       e.gpuSelection = 0;
                     }),
                     local);
  EXPECT_EQ(local.gpuMode, 0) << "an out-of-range mode shows as Auto and OK stores 0";
  applyEngineEntries(whisper, entriesWith([](EngineEntries& e) {
                       e.modelSelection = 0;
                       e.gpuSelection = 2;
                     }),
                     local);
  EXPECT_EQ(local.gpuMode, 2);
  // The stored gpuMode is the row index itself: row 2 is the CPU-only choice.
  EXPECT_EQ(gpuChoices()[static_cast<std::size_t>(local.gpuMode)].label, "No (CPU only)");
}

// The line is written even when the model does not change: was and now are both "nova-3", along
// with the selection and the number of model choices.
TEST(EngineForm, EverySaveWithAModelChoiceLogsTheModelWritten) {
  test::LogCapture log;
  EngineOptions options;
  options.model = "nova-3";
  applyEngineEntries(stt::describeEngine(EngineKind::deepgram), entriesWith([](EngineEntries& e) {
                       e.apiKey = "k";
                       e.modelSelection = 0;
                     }),
                     options);
  EXPECT_EQ(log.count({"engineDialog: model written was=nova-3 now=nova-3 selection=0 choices=2"}), 1u);
  applyEngineEntries(stt::describeEngine(EngineKind::azure), entriesWith([](EngineEntries& e) {
                       e.apiKey = "k";
                       e.endpoint = "r";
                     }),
                     options);
  // Counting the fragment still gives one, so the azure save, which has no model choice, added no
  // line.
  EXPECT_EQ(log.count({"model written"}), 1u) << "Azure has no model choice";
}

// Where the engine offers a model choice, the selected row wins over the model passed in: row 2
// asks with "standard", not "melia-1". The key is trimmed as it is on OK. For azure, which has no
// model choice, the passed model goes through unchanged.
TEST(EngineForm, TheListingAsksWithTheModelShownAndTheFieldsAsEntered) {
  const stt::EngineInfo speechmatics = stt::describeEngine(EngineKind::speechmatics);
  EngineOptions asked = listingOptions(speechmatics, entriesWith([](EngineEntries& e) {
                                         e.apiKey = " k ";
                                         e.extraSelection = 1;
                                         e.modelSelection = 2;
                                       }),
                                       "melia-1");
  EXPECT_EQ(asked.model, "standard");
  EXPECT_EQ(asked.endpoint, "us1");
  EXPECT_EQ(asked.apiKey, "k");
  asked = listingOptions(stt::describeEngine(EngineKind::azure), entriesWith([](EngineEntries& e) {
                           e.apiKey = "k";
                           e.endpoint = "res";
                         }),
                         "whatever");
  EXPECT_EQ(asked.model, "whatever");
  EXPECT_EQ(asked.endpoint, "res");
}

TEST(EngineForm, LineBreaksBecomeBlanks) {
  // "\n" and "\r\n" each become one blank and a lone "\r" is dropped, so "a\nb\r\nc\rd" gives "a b
  // cd". Blanks already there are kept.
  EXPECT_EQ(withoutLineBreaks("a\nb\r\nc\rd"), "a b cd");
  EXPECT_EQ(withoutLineBreaks("   "), "   ");
}

}  // namespace
}  // namespace velquarin::app
