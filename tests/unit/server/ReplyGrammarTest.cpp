// The update server's reply grammar, through canned replies of the virtual
// server (every byte chosen by the test) and through its catalog answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ServerTestSupport.h"
#include "support/LoopbackPort.h"
#include "server/UpdateServerRequest.h"

using USR = UpdateServerRequest;

namespace {

const uint32_t kSerial = 0x0000ABCD;

class ReplyGrammarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new VServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { server->Reset(); }
  const char* url() const { return server->url().c_str(); }
  static VServer* server;
};
VServer* ReplyGrammarTest::server = nullptr;

}  // namespace

TEST_F(ReplyGrammarTest, EveryRequestSendsItsQuery) {
  server->Canned("*", 200, "ok\n");
  std::string a, b;
  USR::BuildList list;
  uint32_t s = 0, n = 0;
  const uint32_t chip[4] = {1, 0xABCDEF01, 0, 0xFFFFFFFF};
  USR::ping(url());
  USR::QueryBuild(kSerial, a, b, url());
  USR::GetBuild(kSerial, "FWX", "1234", a, url(), false);
  USR::GetBuild(0xDEADDEAD, "FWX", "1234", a, url(), true);
  USR::GetBuildList(kSerial, list, url());
  USR::GetRecoveryInfo(chip, s, n, url());
  USR::GetDeviceJWT(kSerial, a, url());
  EXPECT_EQ(server->Requests(), (std::vector<std::string>{
                                    "/cgi/u?op=hi&rv=2&",
                                    "/cgi/u?op=qu&sn=0000ABCD&",
                                    "/cgi/u?bld=1234&fw=FWX&no_cal=false&op=bird&sn=0000ABCD&",
                                    "/cgi/u?bld=1234&fw=FWX&no_cal=true&op=bird&sn=DEADDEAD&",
                                    "/cgi/u?op=builds&sn=0000ABCD&",
                                    "/cgi/u?brief=true&fp=00000001%20ABCDEF01%2000000000%20FFFFFFFF&op=fix&",
                                    "/cgi/u?json=false&op=ent_jwt&sn=0000ABCD&",
                                }));
}

// A request without a URL goes to the default the application set; before
// one is set it fails rather than guess a host.
TEST_F(ReplyGrammarTest, NullUrlGoesToTheDefaultTheApplicationSet) {
  server->Canned("*", 200, "ok\n");
  const std::string before = USR::DefaultURL();
  USR::SetDefaultURL("");
  EXPECT_FALSE(USR::ping());
  USR::SetDefaultURL(url());
  EXPECT_EQ(USR::DefaultURL(), url());
  EXPECT_TRUE(USR::ping());
  EXPECT_EQ(server->Requests(), std::vector<std::string>{"/cgi/u?op=hi&rv=2&"});
  USR::SetDefaultURL(before);
}

TEST_F(ReplyGrammarTest, VerdictLine) {
  const std::pair<const char*, bool> cases[] = {
      {"ok\n", true},    {"okay\n", true},    {"ok", true},    {"\n\nok\n", true}, {"ok then\n", true},
      {"OK\n", false},   {"error\n", false},  {"", false},     {"\n\n", false},    {" ok\n", false},
      {"o\nk\n", false}, {"\r\nok\n", false}, {"Ok\n", false},
  };
  for (const auto& [body, good] : cases) {
    server->Canned("*", 200, body);
    EXPECT_EQ(USR::ping(url()), good) << '[' << body << ']';
  }
}

TEST_F(ReplyGrammarTest, FailedVerdictAndStatusAreLogged) {
  LogCapture log;
  std::string build = "keep", firmware = "keep";
  server->Canned("*", 200, "error\n1234\nFWX\n");
  EXPECT_FALSE(USR::QueryBuild(kSerial, build, firmware, url()));
  EXPECT_EQ(build, "keep");
  EXPECT_EQ(firmware, "keep");
  EXPECT_NE(
      log.text().find("ServerCommClass: QueryBuild failed [" + server->url() + "?op=qu&sn=0000ABCD&]\n"),
      std::string::npos)
      << log.text();

  server->Canned("*", 500, "boom");
  EXPECT_FALSE(USR::ping(url()));
  EXPECT_FALSE(USR::QueryBuild(kSerial, build, firmware, url()));
  EXPECT_NE(log.text().find("PING ==> [500] [boom]\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("QueryBuild ==> [500] [boom]\n"), std::string::npos) << log.text();
}

TEST_F(ReplyGrammarTest, Http500FailsEveryRequest) {
  server->Fault("*", "status=500");
  std::string a = "a", b = "b";
  USR::BuildList list{{"old", "entry"}};
  uint32_t s = 7, n = 8;
  const uint32_t chip[4] = {1, 2, 3, 4};
  EXPECT_FALSE(USR::ping(url()));
  EXPECT_FALSE(USR::QueryBuild(kSerial, a, b, url()));
  EXPECT_FALSE(USR::GetBuildList(kSerial, list, url()));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(USR::GetRecoveryInfo(chip, s, n, url()));
  EXPECT_FALSE(USR::GetDeviceJWT(kSerial, a, url()));
  EXPECT_FALSE(USR::GetBuild(kSerial, "F", "1", a, url()));
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "b");
  EXPECT_EQ(s, 7u);
  EXPECT_EQ(n, 8u);
}

TEST_F(ReplyGrammarTest, UnreachableServerFailsEveryRequestWithTheTransportText) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/cgi/u";

  LogCapture log;
  std::string t;
  USR::BuildList list;
  EXPECT_FALSE(USR::ping(closed.c_str()));
  EXPECT_FALSE(USR::GetDeviceJWT(kSerial, t, closed.c_str()));
  EXPECT_FALSE(USR::GetBuildList(kSerial, list, closed.c_str()));
  for (const char* name : {"ping", "GetDeviceJWT", "GetBuildList"})
    EXPECT_NE(log.text().find(std::string(name) + " ==> [Couldn't connect to server]\n"), std::string::npos)
        << log.text();
}

TEST_F(ReplyGrammarTest, QueryBuildLines) {
  struct Case {
    const char* body;
    bool result;
    const char* build;
    const char* firmware;
  } cases[] = {
      {"ok\n1234\nFWX\n", true, "1234", "FWX"},
      {"ok\n\n1234\n\n\nFWX", true, "1234", "FWX"},
      {"okay\n1234\nFWX\n", true, "1234", "FWX"},
      {"ok\n1234\n", true, "1234", "keep"},
      {"ok\n", true, "keep", "keep"},
      {"ok\r\n1234\r\nFWX\r\n", true, "1234\r", "FWX"},  // only the identifier is cut at "\r"
      {"ok\n1234\nFW X\rjunk\nmore\n", true, "1234", "FW X"},
      {"OK\n1234\nFWX\n", false, "keep", "keep"},
  };
  for (const auto& c : cases) {
    server->Canned("qu", 200, c.body);
    std::string build = "keep", firmware = "keep";
    EXPECT_EQ(USR::QueryBuild(kSerial, build, firmware, url()), c.result) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
    EXPECT_EQ(firmware, c.firmware) << c.body;
  }
}

TEST_F(ReplyGrammarTest, GetBuildTakesLineTwoWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"ok\nQUJD\n", "QUJD"}, {"ok\n\nQUJD\nignored\n", "QUJD"}, {"ok\nQUJD\r\n", "QUJD\r"}, {"ok\n", ""}};
  for (const auto& [body, file] : cases) {
    server->Canned("bird", 200, body);
    std::string out = "previous";
    EXPECT_TRUE(USR::GetBuild(kSerial, "F", "1", out, url())) << body;
    EXPECT_EQ(out, file) << body;
  }
  server->Canned("bird", 200, "error\nQUJD\n");
  std::string out = "previous";
  EXPECT_FALSE(USR::GetBuild(kSerial, "F", "1", out, url()));
  EXPECT_EQ(out, "");
}

TEST_F(ReplyGrammarTest, BuildListMapRules) {
  LogCapture log;
  struct Case {
    const char* body;
    USR::BuildList expected;
  } cases[] = {
      {"ok\n101;2.1.0\n100;2.0.9\nx\n100;9.9.9\n", {{"100", "2.0.9"}, {"101", "2.1.0"}}},
      {"ok\n102\n103;\n104\r\n", {{"102", ""}, {"103", ""}, {"104", ""}}},
      {"ok\n;1.0.0\nab\n105;1.0.0;extra\r\n106;2.0.0\r\n", {{"105", "1.0.0"}, {"106", "2.0.0"}}},
      {"ok\n\n\n107;1.0.0\n\n", {{"107", "1.0.0"}}},
      {"ok\n", {}},
  };
  for (const auto& c : cases) {
    server->Canned("builds", 200, c.body);
    USR::BuildList list{{"stale", "entry"}};
    EXPECT_TRUE(USR::GetBuildList(kSerial, list, url())) << c.body;
    EXPECT_EQ(list, c.expected) << c.body;
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("GetBuildList processing entry: [x]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("GetBuildList [100][2.0.9]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("GetBuildList [100][9.9.9]"), std::string::npos) << text;
}

TEST_F(ReplyGrammarTest, RecoveryInfoNumbers) {
  struct Case {
    const char* body;
    bool result;
    uint32_t serial, build;
  } cases[] = {
      {"ok\n0000ABCD\n0x10\n", true, 0xABCD, 16},
      {"ok\n0000ABCD\n010\n", true, 0xABCD, 8},
      {"ok\n0000abcd\n16\n", true, 0xABCD, 16},
      {"ok\n0000ABCD\r\n7\r\n", true, 0xABCD, 7},
      {"ok\nFFFFFFFF\n4294967295\n", true, 0xFFFFFFFF, 0xFFFFFFFF},
      {"ok\n0000ABCD\n", true, 0xABCD, 99},
      {"ok\n", true, 99, 99},
      // Not numbers: the request fails and neither output changes.
      {"ok\nZZZZ\n5\n", false, 99, 99},
      {"ok\n0000ABCD\n12abc\n", false, 99, 99},
      {"ok\n0000ABCD\n08\n", false, 99, 99},  // not octal
      {"ok\n1FFFFFFFF\n1\n", false, 99, 99},
      {"ok\n0000ABCD\n-1\n", false, 99, 99},
      {"ok\n0000ABCD\n4294967296\n", false, 99, 99},
  };
  const uint32_t chip[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    server->Canned("fix", 200, c.body);
    uint32_t serial = 99, build = 99;
    EXPECT_EQ(USR::GetRecoveryInfo(chip, serial, build, url()), c.result) << c.body;
    EXPECT_EQ(serial, c.serial) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
  }
  LogCapture log;
  server->Canned("fix", 200, "ok\n0000ABCD\n0x10\n");
  uint32_t serial = 0, build = 0;
  USR::GetRecoveryInfo(chip, serial, build, url());
  EXPECT_NE(log.text().find("GetRecoveryInfo [ok][0000ABCD][0x10]\n"), std::string::npos) << log.text();
}

TEST_F(ReplyGrammarTest, TokenRebuiltOrRejected) {
  const std::pair<const char*, const char*> cases[] = {
      {"ok\naa.bb.cc.dd\n", "aa.bb.cc.dd"},
      {"ok\naa.bb.cc\r\n", "aa.bb.cc"},
      {"ok\n\neyJh.eyJz.c2ln\n", "eyJh.eyJz.c2ln"},
      {"ok\naa.b.cc\n", nullptr},
      {"ok\naa.bb.c\n", nullptr},
      {"ok\na.bb.cc\n", nullptr},
      {"ok\naa..cc\n", nullptr},
      {"ok\naa.bb\n", nullptr},
      {"ok\naabbcc\n", nullptr},
      {"ok\nab\n", nullptr},
      {"ok\naa.bb.\r\n", nullptr},
      {"ok\n", nullptr},
      {"error\naa.bb.cc\n", nullptr},
  };
  for (const auto& [body, token] : cases) {
    server->Canned("ent_jwt", 200, body);
    std::string out = "previous";
    EXPECT_EQ(USR::GetDeviceJWT(kSerial, out, url()), token != nullptr) << body;
    EXPECT_EQ(out, token ? token : "previous") << body;
  }
}

// The virtual server's own answers from its catalog.
TEST_F(ReplyGrammarTest, CatalogAnswers) {
  server->AddDevice("0000ABCD", "101", "FW-ABCD-7", {{"100", "2.0.9"}, {"101", "2.1.0"}, {"102", "2.10.0"}},
                    "eyJhbGciOiJFUzI1NiJ9.eyJzbiI6IjAwMDBBQkNEIn0.c2lnbmF0dXJl");
  server->WriteFile("recovery",
                    "# chip words, serial, build\n00000001 00000002 0000000a 0000000B 0000ABCD 0x65\n");
  EXPECT_TRUE(USR::ping(url()));

  std::string build, firmware;
  ASSERT_TRUE(USR::QueryBuild(kSerial, build, firmware, url()));
  EXPECT_EQ(build, "101");
  EXPECT_EQ(firmware, "FW-ABCD-7");

  USR::BuildList list;
  ASSERT_TRUE(USR::GetBuildList(kSerial, list, url()));
  EXPECT_EQ(list, (USR::BuildList{{"100", "2.0.9"}, {"101", "2.1.0"}, {"102", "2.10.0"}}));
  const auto sorted = USR::SortBuildsByVersion(list);
  EXPECT_EQ(sorted.front().first, "102");

  std::string file;
  ASSERT_TRUE(USR::GetBuild(kSerial, firmware, "101", file, url()));
  size_t length = 0;
  auto bytes = USR::base64_decode(file.data(), file.size(), &length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), length),
            ReadWholeFile(server->catalog() + "/0000ABCD/101.bird"));

  std::string token;
  ASSERT_TRUE(USR::GetDeviceJWT(kSerial, token, url()));
  EXPECT_EQ(token, "eyJhbGciOiJFUzI1NiJ9.eyJzbiI6IjAwMDBBQkNEIn0.c2lnbmF0dXJl");

  uint32_t serial = 0, recoveryBuild = 0;
  const uint32_t chip[4] = {1, 2, 0xA, 0xB};
  ASSERT_TRUE(USR::GetRecoveryInfo(chip, serial, recoveryBuild, url()));
  EXPECT_EQ(serial, 0xABCDu);
  EXPECT_EQ(recoveryBuild, 0x65u);

  // What the server does not know is an "error" verdict.
  const uint32_t unknownChip[4] = {9, 9, 9, 9};
  EXPECT_FALSE(USR::GetRecoveryInfo(unknownChip, serial, recoveryBuild, url()));
  EXPECT_FALSE(USR::QueryBuild(0x12345678, build, firmware, url()));
  EXPECT_FALSE(USR::GetBuild(kSerial, firmware, "999", file, url()));
  EXPECT_FALSE(USR::GetBuild(kSerial, "OTHER-FW", "101", file, url()));
  EXPECT_FALSE(USR::GetDeviceJWT(0x12345678, token, url()));
}

TEST_F(ReplyGrammarTest, MisbehavingCatalogAnswers) {
  server->AddDevice("0000ABCD", "101", "FWX", {{"101", "2.1.0"}});
  std::string build, firmware, file;
  size_t length = 0;

  server->Fault("qu", "crlf");
  ASSERT_TRUE(USR::QueryBuild(kSerial, build, firmware, url()));
  EXPECT_EQ(build, "101\r");
  EXPECT_EQ(firmware, "FWX");
  server->Reset();

  server->Fault("qu", "nolines");
  build = firmware = "keep";
  EXPECT_TRUE(USR::QueryBuild(kSerial, build, firmware, url()));
  EXPECT_EQ(build, "keep");
  server->Reset();

  server->Fault("qu", "verdict=OK");
  EXPECT_FALSE(USR::QueryBuild(kSerial, build, firmware, url()));
  server->Reset();

  server->Fault("bird", "nonbase64");
  ASSERT_TRUE(USR::GetBuild(kSerial, "FWX", "101", file, url()));
  EXPECT_EQ(USR::base64_decode(file.data(), file.size(), &length), nullptr);
  server->Reset();

  server->Fault("bird", "truncate");
  ASSERT_TRUE(USR::GetBuild(kSerial, "FWX", "101", file, url()));
  auto bytes = USR::base64_decode(file.data(), file.size(), &length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, ReadWholeFile(server->catalog() + "/0000ABCD/101.bird").size() / 2);
  server->Reset();

  server->Fault("bird", "drop");
  EXPECT_FALSE(USR::GetBuild(kSerial, "FWX", "101", file, url()));
  EXPECT_EQ(file, "");
  server->Reset();

  server->Fault("bird", "empty");
  EXPECT_FALSE(USR::GetBuild(kSerial, "FWX", "101", file, url()));
  server->Reset();

  server->Fault("*", "slow=300");
  EXPECT_TRUE(USR::ping(url()));
}
