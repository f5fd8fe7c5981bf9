// The spool: what goes in comes back whole and oldest first, a kept file survives as a file of
// its own, and files the server cannot read back are set aside, never deleted.
#include "shop/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/fsutil.h"
#include "shop/keys.h"
#include "support/sandbox.h"

namespace {

using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

const std::string kReport =
    R"({"TokenId":"SHOP-A","Serial":"C02XYZ","MachineName":"Front desk","RAM_GB":16,)"
    R"("LastAlertDetail":"SCAM_LOCKUP_DETECTED: Safari"})";

shop::Intake ReportIntake(std::string body, shop::Millis received) {
  shop::Intake intake;
  intake.kind = shop::Upload::kReport;
  intake.shop_id = 7;
  intake.received = received;
  intake.body = std::move(body);
  intake.digest = shop::DigestOf(intake.body);
  intake.report = shop::ParseReport(intake.body).value;
  return intake;
}

shop::Intake TicketIntake(std::string body, shop::Millis received) {
  shop::Intake intake;
  intake.kind = shop::Upload::kTickets;
  intake.shop_id = 9;
  intake.received = received;
  intake.body = std::move(body);
  intake.digest = shop::DigestOf(intake.body);
  return intake;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  Result<std::vector<fsutil::DirEntry>> entries = fsutil::ListDir(folder);
  if (!entries.ok()) return names;
  for (const fsutil::DirEntry& entry : entries.value) names.push_back(entry.name);
  return names;
}

class SpoolTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shop::StartCrypto()); }
  TempDir temp_;
  std::string spool_ = temp_.path() + "/data/spool";
};

TEST_F(SpoolTest, KeptUploadsComeBackWholeOldestFirstAndGoWhenForgotten) {
  // Any bytes in a ticket upload, a line break and NUL included; a counter-only report.
  const std::string tickets("[{\"TicketId\":\"T-1\"}]\r\n\0\xff\n\n", 25);
  const shop::Kept none = shop::Load(spool_, 10);  // no spool folder yet: nothing kept
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.errors.empty());

  shop::Intake report = ReportIntake(kReport, 2000);
  report.counter_only = true;
  ASSERT_EQ(shop::Keep(spool_, std::vector<shop::Intake>{report}), std::nullopt);
  ASSERT_EQ(shop::Keep(spool_, std::vector<shop::Intake>{TicketIntake(tickets, 1000),
                                                         TicketIntake("", 3000)}),
            std::nullopt);

  struct stat info {};
  ASSERT_EQ(stat(spool_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(Names(spool_).size(), 3u);  // one file per upload, nothing else

  const shop::Kept kept = shop::Load(spool_, 10);
  EXPECT_TRUE(kept.errors.empty());
  ASSERT_EQ(kept.entries.size(), 3u);
  const shop::Intake& first = kept.entries[0].intake;
  EXPECT_EQ(first.kind, shop::Upload::kTickets);
  EXPECT_EQ(first.shop_id, 9);
  EXPECT_EQ(first.received, 1000);
  EXPECT_EQ(first.body, tickets);
  EXPECT_EQ(first.digest, shop::DigestOf(tickets));
  EXPECT_FALSE(first.counter_only);
  const shop::Intake& second = kept.entries[1].intake;
  EXPECT_EQ(second.kind, shop::Upload::kReport);
  EXPECT_EQ(second.shop_id, 7);
  EXPECT_EQ(second.received, 2000);
  EXPECT_EQ(second.body, kReport);
  EXPECT_TRUE(second.counter_only);
  EXPECT_EQ(second.report.serial, "C02XYZ");  // parsed again from the body
  EXPECT_EQ(second.report.alert, "SCAM_LOCKUP_DETECTED: Safari");
  EXPECT_EQ(second.report.ram_gb, 16);
  EXPECT_EQ(kept.entries[2].intake.received, 3000);
  EXPECT_EQ(kept.entries[2].intake.body, "");

  // At most `limit`, still the oldest.
  const shop::Kept two = shop::Load(spool_, 2);
  ASSERT_EQ(two.entries.size(), 2u);
  EXPECT_EQ(two.entries[1].intake.received, 2000);

  ASSERT_EQ(shop::Forget(two.entries), std::nullopt);
  const shop::Kept rest = shop::Load(spool_, 10);
  ASSERT_EQ(rest.entries.size(), 1u);
  EXPECT_EQ(rest.entries[0].intake.received, 3000);
}

// Each way a file can be unusable is moved to unreadable/ with its bytes intact; the good file
// beside them still loads.
TEST_F(SpoolTest, FilesThatCannotBeReadBackAreMovedAsideNeverDeleted) {
  ASSERT_EQ(shop::Keep(spool_, std::vector<shop::Intake>{ReportIntake(kReport, 5000),
                                                         TicketIntake("tickets", 6000)}),
            std::nullopt);
  std::vector<std::string> good = Names(spool_);
  ASSERT_EQ(good.size(), 2u);
  const std::string report_text = ReadText(spool_ + "/" + good[0]);
  const std::string tickets_text = ReadText(spool_ + "/" + good[1]);
  ASSERT_NE(report_text.find(kReport), std::string::npos);

  std::string altered_report = report_text;
  altered_report.replace(altered_report.find("C02XYZ"), 6, "C02ABC");  // digest no longer fits
  std::string not_json = report_text;  // a report body that does not parse, digest and all
  {
    shop::Intake bad = TicketIntake("{not json", 1);
    ASSERT_EQ(shop::Keep(temp_.path() + "/other", std::vector<shop::Intake>{bad}), std::nullopt);
    const std::vector<std::string> other = Names(temp_.path() + "/other");
    ASSERT_EQ(other.size(), 1u);
    not_json = ReadText(temp_.path() + "/other/" + other[0]);
    not_json.replace(not_json.find("kind tickets"), 12, "kind report");
  }
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"00000000000000000001-garbage.upload", "garbage \x01\x02"},
      {"00000000000000000002-empty.upload", ""},
      {"00000000000000000003-cut.upload", tickets_text.substr(0, tickets_text.size() - 2)},
      {"00000000000000000004-long.upload", tickets_text + "x"},
      {"00000000000000000005-altered.upload", altered_report},
      {"00000000000000000006-notjson.upload", not_json},
      {".keeping-00000000000000000007-half.upload", report_text.substr(0, 40)},
      {"00000000000000000008-other-name.txt", report_text},
  };
  for (const Case& c : cases) WriteText(spool_ + "/" + c.name, c.text);

  const shop::Kept kept = shop::Load(spool_, 100);
  ASSERT_EQ(kept.entries.size(), 2u);
  EXPECT_EQ(kept.entries[0].intake.body, kReport);
  EXPECT_EQ(kept.entries[1].intake.body, "tickets");
  EXPECT_EQ(kept.errors.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(testing_support::PathExists(spool_ + "/" + c.name));
    EXPECT_EQ(ReadText(spool_ + "/unreadable/" + c.name), c.text);
    bool named = false;
    for (const std::string& error : kept.errors)
      named = named || error.find(c.name) != std::string::npos;
    EXPECT_TRUE(named) << "no error names the file";
  }
  // A second load finds only the good files; a file of the same name set aside later keeps
  // the first one.
  WriteText(spool_ + "/" + cases[0].name, "again");
  const shop::Kept again = shop::Load(spool_, 100);
  EXPECT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(again.errors.size(), 1u);
  EXPECT_EQ(ReadText(spool_ + "/unreadable/" + cases[0].name), cases[0].text);
  EXPECT_EQ(ReadText(spool_ + "/unreadable/" + cases[0].name + ".1"), "again");
}

TEST_F(SpoolTest, AFolderThatCannotBeMadeFailsTheKeep) {
  WriteText(temp_.path() + "/data", "a file where the folder should be");
  const Error error = shop::Keep(spool_, std::vector<shop::Intake>{TicketIntake("t", 1)});
  EXPECT_NE(error, std::nullopt);
}

}  // namespace
