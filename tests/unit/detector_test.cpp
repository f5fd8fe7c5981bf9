#include "trellax/detector.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <string>
#include <vector>

#include "trellax/lockup.h"

// Every title, address, number and text here is invented for these tests; numbers use the
// 555-01xx range that North American numbering keeps for fiction.
namespace trellax::detector {
namespace {

std::string Utf8(char32_t c) {
  std::string utf8;
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(utf8);
  return utf8;
}

TEST(NormalizeForMatching, FoldsCompatibilityFormsCaseAndInvisibleCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"CRITICAL ALERT", "critical alert"},
      {"\uFF23\uFF32\uFF29\uFF34\uFF29\uFF23\uFF21\uFF2C", "critical"},  // fullwidth letters
      {"Stra\u00DFe", "strasse"},                                        // full case folding
      {"crit\u200Bical al\u00ADert", "critical alert"},                  // zero width, soft hyphen
      {"do\u200D not\u2060 shut\uFEFF down", "do not shut down"},        // joiners, word joiner
      {"a\u200Eb\u202Ec", "abc"},                                        // direction marks
      {"a\u00A0\u3000 \t\n b", "a b"},                                   // blanks collapse
      {"  \u2003padded\u00A0 ", "padded"},                               // none at the ends
      {"1\u20108\u20110\u20130\u2014", "1-8-0-0-"},                      // Unicode dashes
      {"5\u22123", "5-3"},                                               // minus sign
      {"\u0661\u0668\u0660\u0660", "1800"},                              // Arabic-Indic digits
      {"\u0967\u096E\u096D\u096D", "1877"},                              // Devanagari digits
      {"\uFF11\uFF18\uFF18\uFF18", "1888"},                              // fullwidth digits
      {"\u2460\u2467\u24EA\u24EA", "1800"},                              // circled digits
      {"\u2488\u248F\u248F", "1.8.8."},                                  // digits with full stop
      {"\u2776\u277D\u277E", "189"},                                     // dingbat circled
      {"\xFF"
       "ab",
       "\uFFFD"
       "ab"},                                                              // invalid UTF-8
      {"Centre de S\u00C9CURIT\u00C9", "centre de s\u00E9curit\u00E9"},    // accents kept
      {"Centre de se\u0301curite\u0301", "centre de s\u00E9curit\u00E9"},  // composed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeForMatching(c.in), c.out) << c.in;
  }
}

// NormalizeForMatching lower-cases ASCII itself, eight bytes at a time where it can, and sends
// only the stretches around other characters through ICU; the whole text through ICU must give
// the same form.
TEST(NormalizeForMatching, AgreesWithTheWholeTextThroughIcu) {
  const std::vector<std::string> cases = {
      "",
      "Plain ASCII, Upper and lower: 1-800-555-0100!",
      "  \t\r\n leading and trailing blanks \x01\x7F ",
      "Tab\tand\nnew line\x0B and \x1F controls",
      "Caf\u00C9 CR\u00C8ME br\u00FBl\u00E9e",        // accents beside ASCII
      "cafe\u0301 e\u0301\u0323 \u0301leading mark",  // marks joining ASCII letters
      "\u00E9\u0323 \u1EB9\u0301 \u00C5\u030A",       // marks reordered and composed
      "\u304B\u3099 \u30CF\u309A \uFF76\uFF9E",       // kana with voicing marks
      "\u1100\u1161\u11A8 \uAC00\u11A8",              // Hangul jamo composing
      "crit\u200Bical al\u00ADert do\u200D not\u2060 shut\uFEFF down",
      "a\u00A0\u3000 \t\n b \u2028\u0085 c\u200B \u200B d",  // blank runs across stretches
      "\uFF23\uFF32\uFF29\uFF34 \uFF11\uFF18\uFF10\uFF10 \u2460\u2467\u24EA \u2776\u277D",
      "\u0661\u0668\u0660\u0660 \u0967\u096E 1\u20108\u20110\u20130\u2014 5\u22123",
      "\u0410\u0440\u0440l\u0435 micr\u03BFs\u03BFft \u0405\u0423\u0405TEM",  // Cyrillic, Greek
      "Stra\u00DFe \u1E9E \uFB01le \u212A \u2126 \u0130stanbul \u03A3\u039F\u03A3",
      "\uFDFA and \u3300 expand to many characters",
      "\xFF\xC3 truncated \xE2\x82 surrogate \xED\xA0\x80 overlong \xC0\xAF end \xF0\x9F",
      "\u00E9",
      "x\u00E9",
      "\u30BB\u30AD\u30E5\u30EA\u30C6\u30A3 Security-\u30BB\u30F3\u30BF\u30FC 0x800700B7",
      // Double blanks, uppercase and controls at every place within a word of eight bytes.
      "AB  CDEFGH IJ  KLMNOP\t QRSTUVW  XYZ \u00C9 ABCDEFGH  abcdefg\n\nhijklmn   OPQ",
      "A  BCDEFGHI  JKLMNOPQ  RSTUVWXY  Z\u00C9  \u3000  abc  defghijkl\x7F\x7Fmnop",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(NormalizeForMatching(text), NormalizeForMatchingThroughIcu(text)) << text;
  }
  // More distinct characters than the folding keeps at hand, beside ASCII, marks and each other.
  std::string many;
  for (char32_t c = 0x3041; c <= 0x3096; ++c) many += Utf8(c) + "\u3099" + Utf8(c + 1) + "x";
  for (char32_t c = 0x0400; c <= 0x052F; ++c) many += "E" + Utf8(c) + "\u0301 " + Utf8(c);
  for (char32_t c = 0xFF01; c <= 0xFF5E; ++c) many += Utf8(c) + "\u00C9";
  EXPECT_EQ(NormalizeForMatching(many), NormalizeForMatchingThroughIcu(many));
}

TEST(LookAlikeSkeleton, ReadsLookAlikesAsLatinWordsButKeepsNumbers) {
  struct Case {
    std::string normalized;  // already in matching form
    std::string skeleton;
  };
  const std::vector<Case> cases = {
      {"\u0430\u0440\u0440l\u0435", "apple"},      // Cyrillic a, p, e
      {"micr\u03BFs\u03BFft", "microsoft"},        // Greek omicron
      {"\u0455\u0443\u0455t\u0435m", "system"},    // Cyrillic dze, u, e
      {"c0mputer err0r", "computer error"},        // one digit between letters
      {"wind0ws he1p", "windows help"},            // 1 reads as l
      {"1-800-555-0100", "1-800-555-0100"},        // numbers stay numbers
      {"error #0x800700b7", "error #0x800700b7"},  // so do error codes
      {"win10 office365", "win10 office365"},      // digits at a word's end
      {"a100b", "a100b"},                          // three digits are a number
      {"t.e.c.h s.u.p.p.o.r.t", "tech support"},   // spelt out letter by letter
      {"a-p-p-l-e c_a_r_e", "apple care"},
      {"e.g. u.s.a.", "e.g. u.s.a."},  // short abbreviations stay
      {"\u30BB\u30AD\u30E5\u30EA\u30C6\u30A3", "\u30BB\u30AD\u30E5\u30EA\u30C6\u30A3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookAlikeSkeleton(c.normalized), c.skeleton) << c.normalized;
  }
}

TEST(LookAlikeSkeleton, ReadsEveryEntryOfItsTableAndNoNeighbour) {
  for (const LookAlike& entry : LookAlikeTable()) {
    const std::string text = "x" + Utf8(entry.from) + "y";
    EXPECT_EQ(LookAlikeSkeleton(text), std::string("x") + entry.to + "y") << text;
    // The code points on either side are other letters, which stay as they are.
    for (const char32_t neighbour : {entry.from - 1, entry.from + 1}) {
      const bool listed =
          std::any_of(LookAlikeTable().begin(), LookAlikeTable().end(),
                      [&](const LookAlike& other) { return other.from == neighbour; });
      if (listed) continue;
      const std::string other = "x" + Utf8(neighbour) + "y";
      EXPECT_EQ(LookAlikeSkeleton(other), other) << other;
    }
  }
}

// The skeleton of one code point by ICU's spoof checker (Unicode's confusables data), case
// folded as our matching form is.
std::string IcuSkeleton(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  icu::UnicodeString in(static_cast<UChar32>(c));
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(checker, 0, in, out, &status);
  uspoof_close(checker);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.foldCase();
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

TEST(LookAlikeTable, EveryEntryAgreesWithUnicodeConfusables) {
  ASSERT_FALSE(LookAlikeTable().empty());
  for (const LookAlike& entry : LookAlikeTable()) {
    EXPECT_EQ(IcuSkeleton(entry.from), IcuSkeleton(static_cast<char32_t>(entry.to)))
        << "U+" << std::hex << static_cast<unsigned>(entry.from) << " is not confusable with "
        << entry.to;
  }
  // The digits the skeleton reads as letters between letters.
  EXPECT_EQ(IcuSkeleton(U'0'), IcuSkeleton(U'o'));
  EXPECT_EQ(IcuSkeleton(U'1'), IcuSkeleton(U'l'));
}

TEST(HasTollFreeNumber, FindsFreephoneNumbersWrittenAnyWay) {
  const std::vector<std::string> toll_free = {
      "call 1-800-555-0100 now",
      "1-(877) 555 0142 tech",
      "((1*844*555*0134))",
      "+1 855.555.0101",
      "@1__888___555___0177 help",
      "1++844=555===0150",
      "8665550123",
      "support 18335550199 usa",
      "tel. 001 877 555 0110",
      "0800 123 4567",     // United Kingdom
      "+44 808 157 0192",  // United Kingdom
      "+49 800 1234567",   // Germany
      "+33 805 12 34 56",  // France
      "0120-123-456",      // Japan
      "+34 900 123 456",   // Spain
      "+39 800 123 456",   // Italy
  };
  for (const std::string& text : toll_free) {
    EXPECT_TRUE(HasTollFreeNumber(NormalizeForMatching(text))) << text;
  }
  // Circled digits with full stops, as a title writes them, read after normalisation.
  EXPECT_TRUE(HasTollFreeNumber(
      NormalizeForMatching("\u2488\u248F\u248F\u248F\u248C\u248C\u248C\u2488\u2488\u2489\u2488")));
  const std::vector<std::string> other = {
      "415 555 0123",                  // an ordinary area code
      "1-800-flowers",                 // letters, not a number
      "scanned 51,900 threats 1,200",  // counters
      "in 2024, 800 people",           // a year and a count
      "id 180055501234567",            // too long for a phone number
      "1-800 555",                     // too short
  };
  for (const std::string& text : other) {
    EXPECT_FALSE(HasTollFreeNumber(NormalizeForMatching(text))) << text;
  }
}

TEST(ClassifyAddress, TellsFreeHostingImpersonatorsAndVendorsApart) {
  struct Case {
    std::string address;
    AddressKind kind;
  };
  const std::vector<Case> cases = {
      {"", AddressKind::kUnknown},
      {"file:///Users/someone/page.html", AddressKind::kUnknown},
      {"https://news.example.org/2024/story", AddressKind::kOrdinary},
      {"https://support.apple.com/en-us/102", AddressKind::kVendor},
      {"https://learn.microsoft.com/x", AddressKind::kVendor},
      {"https://discussions.apple.com/thread/1", AddressKind::kOrdinary},  // anyone posts there
      {"https://apple.com.login-check.example/", AddressKind::kOrdinary},
      {"https://support.apple.com%2e.example/", AddressKind::kOrdinary},  // not plain: no trust
      {"https://a1b2c3d4.z13.web.core.windows.net/", AddressKind::kFreeHosting},
      {"https://blue-tree-01.azurestaticapps.net/", AddressKind::kFreeHosting},
      {"https://main.d1x2y3.amplifyapp.com/", AddressKind::kFreeHosting},
      {"https://quiet-page.pages.dev/index.html", AddressKind::kFreeHosting},
      {"http://203.0.113.9/lock/", AddressKind::kFreeHosting},
      {"http://[2001:db8::1]/", AddressKind::kFreeHosting},
      {"https://xn--exmple-4nf.com/", AddressKind::kFreeHosting},  // punycode, no vendor
      {"https://windows-error-alert.example.com/", AddressKind::kScamHost},
      {"https://xn--pple-43d.com/", AddressKind::kScamHost},  // Cyrillic a + "pple"
      {"https://micro-alert-27.pages.dev/", AddressKind::kScamHost},
      {"https://apple-support-desk.vercel.app/", AddressKind::kScamHost},
      {"https://security-weekly.example.com/", AddressKind::kOrdinary},  // a news site's name
      {"https://pages.dev/", AddressKind::kOrdinary},                    // the service itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyAddress(c.address), c.kind) << c.address;
  }
}

struct WindowCase {
  std::string title;
  std::string address;
  std::string text;
  bool found;
  std::string description;  // after "Safari: "
  bool wants_text;
};

Finding Examine(const WindowCase& c) {
  return ExamineWindow({"Safari", c.title, c.address, c.text});
}

void ExpectCases(const std::vector<WindowCase>& cases) {
  for (const WindowCase& c : cases) {
    const Finding f = Examine(c);
    SCOPED_TRACE(c.title + " | " + c.address + " | " + c.text.substr(0, 40));
    EXPECT_EQ(f.found, c.found);
    EXPECT_EQ(f.description, c.found ? "Safari: " + c.description : "");
    EXPECT_EQ(f.wants_text, c.wants_text);
  }
}

TEST(ExamineWindow, TitlePhrasesComeFirstWithTheirOwnDescriptions) {
  ExpectCases({
      // The first phrase of the list wins, as the title rule always did.
      {"CRITICAL ALERT from Apple Security", "", "", true, "critical alert", false},
      // A number phrase that a shop's page may show too: found, and the text may veto it.
      {"Tab 2 - Call 1-888-555-0100 now", "", "", true, "1-888-", true},
      // Tricks that used to slip past the phrases.
      {"Critical \u0410lert", "", "", true, "critical alert", false},       // Cyrillic A
      {"Do not shut\u200B down", "", "", true, "do not shut down", false},  // zero width
      {"TROJAN\u00A0SPYWARE", "", "", true, "trojan spyware", false},       // no-break space
      {"\uFF24\uFF45\uFF56\uFF49\uFF43\uFF45 is locked", "", "", true, "device is locked", false},
      {"Call 1\u2011800\u2011555\u20110100", "", "", true, "1-800-", true},
      // On the vendor's own site, nothing.
      {"Sign in - Apple Support", "https://support.apple.com/", "", false, "", false},
      {"Security warning help", "https://www.microsoft.com/security", "", false, "", false},
  });
}

TEST(ExamineWindow, ArticlesAndShopsVetoTitlePhrasesTheyShare) {
  ExpectCases({
      // A headline about the subject, not a lockup; the text may still tell.
      {"Apple security update fixes a flaw used in attacks this week", "", "", false, "", true},
      {"Regional lender says financial data of two million clients was exposed", "", "", false, "",
       true},
      // Writing about scams.
      {"How to spot a fake Microsoft Support call", "", "", false, "", true},
      {"Apple Support scam calls are back", "", "", false, "", true},
      // A shop's brand number and a product name.
      {"Order roses at 1-800-BLOOMS today", "", "", false, "", true},
      {"Identity theft protection plans", "", "", false, "", true},
      // Evidence that does not apply to the phrase: a shop word cannot veto a trojan.
      {"Trojan spyware found - shop", "", "", true, "trojan spyware", false},
      // A phrase that a shop or bank page may show waits for the text when it can be read.
      {"Your financial data is exposed", "", "", true, "financial data", true},
  });
}

TEST(ExamineWindow, TheTextOfAnArticleOrShopVetoesAPhraseItsPageShares) {
  const std::string article =
      "Reports of a new scam: fraudsters show a page about your financial data. How to spot "
      "the scam and report the fraud.";
  const std::string bank =
      "Online banking. Your financial data stays safe with our bank. Open a credit card "
      "account. Member FDIC.";
  const std::string lockup =
      "Access to this computer has been blocked for security reasons. Do not restart your "
      "computer. Call the toll free helpline now.";
  ExpectCases({
      {"Your financial data is exposed", "", article, false, "", false},
      {"Your financial data is exposed", "", bank, false, "", false},
      {"Your financial data is exposed", "", lockup, true, "financial data", false},
  });
}

TEST(ExamineWindow, NewSignalsNameThemselves) {
  ExpectCases({
      // Toll-free numbers beside support wording, however they are written.
      {"Call ((1*844*555*0134)) Norton support phone number", "", "", true, "toll-free number",
       false},
      {"1 877 555 0142 t.e.c.h s.u.p.p.o.r.t p.h.o.n.e", "", "", true, "toll-free number", false},
      {"\u2488\u248F\u248F\u248F\u248C\u248C\u248C\u2488\u2488\u2489\u2488 Mac helpline", "", "",
       true, "toll-free number", false},
      {"Kundendienst 0800 123 4567", "", "", true, "toll-free number", false},
      // Scam wording in a short title, in the kits' languages.
      {"Security Center", "", "", true, "security alert wording", false},
      {"Sicherheitscenter", "", "", true, "security alert wording", false},
      {"Centre de s\u00E9curit\u00E9", "", "", true, "security alert wording", false},
      {"\u30BB\u30AD\u30E5\u30EA\u30C6\u30A3\u30BB\u30F3\u30BF\u30FC", "", "", true,
       "security alert wording", false},
      {"Computerfehler 0A1B2C", "", "", true, "security alert wording", false},
      {"Computer Err00r Code #Q9Z8Y7", "", "", true, "security alert wording", false},
      {"Your Mac is infected with 4 viruses", "", "", true, "security alert wording", false},
      {"Windows Defender Smart Screen", "", "", true, "security alert wording", false},
      {"Error 0x80070e5d", "", "", true, "security alert wording", false},
      // The address.
      {"Helpdesk", "https://quiet-page.pages.dev/", "", true, "scam hosting address", false},
      {"Messenger", "https://message-alert.dynv6.net/", "", true, "scam hosting address", false},
      {"Home", "https://xn--pple-43d.com/", "", true, "scam hosting address", false},
  });
}

TEST(ExamineWindow, WeakSignsAskForTheTextInsteadOfAlerting) {
  ExpectCases({
      {"Continue", "https://a1b2c3d4.z13.web.core.windows.net/", "", false, "", true},
      {"Helpline Center", "", "", false, "", true},
      {"Free HD porn", "", "", false, "", true},
      {"4711", "", "", false, "", true},
      {"Call 1 800 555 0111", "", "", false, "", true},  // a number without support wording
      {"Security Center scam: how to protect your Mac", "", "", false, "", true},
      // Ordinary pages cost nothing.
      {"Weather in Lyon", "", "", false, "", false},
      {"Recipes - Grandma's kitchen", "https://recipes.example.net/", "", false, "", false},
  });
}

TEST(ExamineWindow, PageTextNeedsSeveralKindsOfScamWording) {
  const std::string locker_en =
      "Windows Security. Access to this PC has been blocked for security reasons. Do not "
      "restart your computer. Call Microsoft support: toll free 1-866-555-0188. Trojan "
      "spyware detected.";
  const std::string locker_de =
      "Der Zugriff auf diesen Computer wurde aus Sicherheitsgr\u00FCnden gesperrt. Starten Sie "
      "Ihren Computer nicht neu. Rufen Sie den Support an (geb\u00FChrenfrei): 0800 123 4567.";
  const std::string locker_ja =
      "\u30BB\u30AD\u30E5\u30EA\u30C6\u30A3\u4E0A\u306E\u7406\u7531\u306B\u3088\u308A\u3001"
      "\u3053\u306EPC\u3078\u306E\u30A2\u30AF\u30BB\u30B9\u304C\u30D6\u30ED\u30C3\u30AF"
      "\u3055\u308C\u307E\u3057\u305F\u3002\u30B5\u30DD\u30FC\u30C8\u306B\u96FB\u8A71"
      "\u3057\u3066\u304F\u3060\u3055\u3044\uFF08\u30D5\u30EA\u30FC\u30C0\u30A4\u30E4\u30EB"
      "\uFF09";
  const std::string disguised =  // zero widths, look-alikes and spelt letters in the text
      "Acc\u0435ss to this PC has b\u200Been blocked f\u043Er security reasons. "
      "D\u043E n\u043Et r\u0435start. c.a.l.l s.u.p.p.o.r.t t\u043Ell fr\u0435\u0435 "
      "1\u2010866\u2010555\u20100188";
  const std::string about_scams =
      "Scam warning: fake pages claim access to this PC has been blocked for security "
      "reasons and tell you to call a toll free number. This scam is fraud; here is how to "
      "spot the scam.";
  const std::string help_article =
      "Windows support: how antivirus software finds a virus. Microsoft Defender helps; "
      "call our support line 415 555 0100.";
  ExpectCases({
      {"Helpline Center", "", locker_en, true, "scam page text", false},
      {"Helpline Center", "", locker_de, true, "scam page text", false},
      {"Helpline Center", "", locker_ja, true, "scam page text", false},
      {"Helpline Center", "", disguised, true, "scam page text", false},
      {"Helpline Center", "", about_scams, false, "", false},
      {"Windows support", "", help_article, false, "", false},
  });
}

TEST(ExamineWindow, CountsEachWordOfAPageOnceWhereverItLies) {
  // An article's wording vetoes a title phrase from two words of it on, so a word counted twice
  // or missed at some place in a long page changes the answer. Each word goes to every place in
  // a page long enough to be read in parts.
  std::string filler;
  while (filler.size() < 1500) {
    filler += "Our garden club meets on Tuesdays to plant tulips and share seeds. ";
  }
  const std::vector<std::string> words = {"fraud", "\u8A50\u6B3A", "escroquerie"};
  for (const std::string& word : words) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      const std::string page = filler.substr(0, at) + " " + word + " " + filler.substr(at);
      const Finding once = ExamineWindow({"Safari", "Your financial data is exposed", "", page});
      EXPECT_TRUE(once.found) << word << " at " << at;
      const Finding twice =
          ExamineWindow({"Safari", "Your financial data is exposed", "", "Hoax. " + page});
      EXPECT_FALSE(twice.found) << word << " at " << at;
    }
  }
}

TEST(ExamineWindow, DescriptionsNeverCarryThePagesOwnText) {
  // Whatever a title, address and text hold, a description is "<label>: " and one of the fixed
  // phrases or signal names.
  std::vector<std::string> allowed(ScamKeywords.begin(), ScamKeywords.end());
  for (std::string_view s :
       {kTollFreeSignal, kAlertWordingSignal, kScamAddressSignal, kPageTextSignal}) {
    allowed.emplace_back(s);
  }
  const std::vector<std::string> titles = {"CRITICAL ALERT Ticket#77 call 1-888-555-0100",
                                           "Call ((1*844*555*0134)) Norton support phone number",
                                           "Security Center Ref XQ77",
                                           "Helpdesk secret-token-123",
                                           "Helpline Center",
                                           "Home"};
  const std::vector<std::string> addresses = {"", "https://quiet-page.pages.dev/?u=victim",
                                              "https://xn--pple-43d.com/"};
  const std::string text =
      "Access to this PC has been blocked for security reasons. Do not restart. Call support "
      "toll free 1-866-555-0188. Customer name: Jo Example.";
  int found = 0;
  for (const std::string& title : titles) {
    for (const std::string& address : addresses) {
      for (const std::string& page : {std::string(), text}) {
        const Finding f = ExamineWindow({"Brave Browser", title, address, page});
        if (!f.found) continue;
        ++found;
        const std::string prefix = "Brave Browser: ";
        ASSERT_TRUE(f.description.starts_with(prefix)) << f.description;
        const std::string what = f.description.substr(prefix.size());
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), what), allowed.end()) << f.description;
      }
    }
  }
  EXPECT_GT(found, 20);  // the combinations above are mostly scams
}

}  // namespace
}  // namespace trellax::detector
