// The virtual update server as a program: its start line, its catalog
// reading, its switches and its clean stop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ServerTestSupport.h"
#include "server/HTTPRequest.h"
#include "support/Subprocess.h"

namespace {

// Joins the status code and body into one string, so each check compares both at once, as in "200
// ok\n".
std::string Get(const std::string& url, const std::map<std::string, std::string>& params) {
  HTTPResponse r = HTTPRequest::GET(url, params);
  return std::to_string(r.get_status()) + " " + r.get_response();
}

}  // namespace

TEST(VServerProgram, PrintsItsURLAndStopsCleanlyOnSigterm) {
  VServer server;
  const std::string prefix = "http://127.0.0.1:", suffix = "/cgi/u";
  const std::string& url = server.url();
  // This ensures at least one character lies between the prefix and the suffix. The substr calls
  // below then stay in range and the port cannot be empty.
  ASSERT_GT(url.size(), prefix.size() + suffix.size()) << url;
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  EXPECT_EQ(url.substr(url.size() - suffix.size()), suffix);
  const std::string port = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  // npos means no character outside 0-9 was found, so the port is all digits.
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << url;
  EXPECT_EQ(Get(server.url(), {{"op", "hi"}, {"rv", "2"}}), "200 ok\n");
  // The test expects Stop to report 0 for a server that was stopped while idle.
  EXPECT_EQ(server.Stop(), 0);
}

TEST(VServerProgram, StopsPromptlyDuringASlowAnswer) {
  // The fault makes the "hi" operation answer slowly. By the check below, the slow answer lasts
  // about a minute, which is the delay Stop must not wait out.
  VServer server({"--fault", "hi:slow=60000"});
  // The request may fail when the server stops mid-answer, so any exception is swallowed to keep
  // the thread from ending the test.
  std::thread client([&] {
    try {
      HTTPRequest::GET(server.url(), {{"op", "hi"}, {"rv", "2"}});
    } catch (const std::exception&) {
    }
  });
  // Most likely the request is in its slow answer by now; a stop before it
  // arrives is prompt as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  // A bound of 30 s is half the slow answer. Passing it shows Stop cut the answer short instead of
  // waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the minute
  // The thread captures the server by reference, so it is joined before the server goes out of
  // scope.
  client.join();
}

TEST(VServerProgram, RefusesBadArguments) {
  // Each list is malformed on its own: no arguments, a switch without its value, a port above
  // 65535, a fault without its operation, a missing canned file, or an unknown switch.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--catalog"},
      {"--catalog", "/tmp", "--port", "70000"},
      {"--catalog", "/tmp", "--https"},
      {"--catalog", "/tmp", "--fault", "qu:explode"},
      {"--catalog", "/tmp", "--fault", "slow=5"},
      {"--catalog", "/tmp", "--fault", "qu:drop=1"},
      {"--catalog", "/tmp", "--canned", "qu:/no/such/file"},
      {"--catalog", "/tmp", "--bogus"},
  };
  RunOptions quick;
  // The timeout keeps a program that does not exit from stalling the test.
  quick.timeoutMs = 30000;
  for (const auto& args : bad) {
    const RunResult r = RunProgram(VServerBinary(), args, quick);
    // Refused arguments must give exit status 2, which keeps them apart from the start failure
    // checked below.
    EXPECT_EQ(r.exitStatus, 2) << testing::PrintToString(args) << r.err;
  }
  TempDir dir;
  WriteWholeFile(dir.file("bad.pem"), "not a certificate\n");
  const RunResult r = RunProgram(
      VServerBinary(),
      {"--catalog", dir.path(), "--https", "--cert", dir.file("bad.pem"), "--key", dir.file("bad.pem")},
      quick);
  // The arguments are well formed but the certificate cannot be read, and the test expects status
  // 1 rather than 2.
  EXPECT_EQ(r.exitStatus, 1) << r.err;
}

TEST(VServerProgram, SwitchesFromTheCommandLine) {
  TempDir dir;
  WriteWholeFile(dir.file("reply"), "ok\n4242\nCANNED\n");
  VServer server(
      {"--canned", "qu:" + dir.file("reply"), "--fault", "builds:status=503", "--fault", "hi:verdict=nope"});
  // The canned file's contents come back unchanged, with status 200.
  EXPECT_EQ(Get(server.url(), {{"op", "qu"}, {"sn", "00000001"}}), "200 ok\n4242\nCANNED\n");
  EXPECT_EQ(Get(server.url(), {{"op", "builds"}, {"sn", "00000001"}}), "503 Internal Server Error\n");
  EXPECT_EQ(Get(server.url(), {{"op", "hi"}, {"rv", "2"}}), "200 nope\n");
}

TEST(VServerProgram, ListsBuildsWithTheirDescriptorVersion) {
  VServer server;
  server.AddDevice("0000ABCD", "", "", {{"7", "1.0.0"}, {"12", "2.10.5"}, {"100", "x.y"}});
  TestBird noDescriptor;
  noDescriptor.descriptor = false;
  server.WriteFile("0000ABCD/13.bird", MakeBird(noDescriptor));
  server.WriteFile("0000ABCD/14.bird", "bird\x01\x01garbage");  // not a zlib stream
  const std::string whole = MakeBird(TestBird{});
  server.WriteFile("0000ABCD/15.bird", whole.substr(0, whole.size() - 6));  // stream cut short
  server.WriteFile("0000ABCD/notes.txt", "hello");
  server.WriteFile("0000ABCD/x1.bird", MakeBird(TestBird{}));
  // Builds 13, 14 and 15 are listed with an empty version because their descriptors are missing,
  // unreadable or cut short. The files notes.txt and x1.bird are not listed. The order is numeric,
  // so 100 comes after 15.
  EXPECT_EQ(Get(server.url(), {{"op", "builds"}, {"sn", "0000ABCD"}}),
            "200 ok\n7;1.0.0\n12;2.10.5\n13;\n14;\n15;\n100;x.y\n");
  // A known device without a latest file has no latest build.
  EXPECT_EQ(Get(server.url(), {{"op", "qu"}, {"sn", "0000ABCD"}}),
            "200 error\nno build for device 0000ABCD\n");
}

TEST(VServerProgram, ChecksTheQueryKeys) {
  VServer server;
  server.AddDevice("0000ABCD", "7", "FW", {{"7", "1.0.0"}});
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"op", "qu"}}, "missing key 'sn'"},
      {{{"op", "qu"}, {"sn", "0000ABCD"}, {"x", "1"}}, "unexpected key 'x'"},
      {{{"op", "qu"}, {"sn", "0000abcd"}}, "bad serial number '0000abcd'"},
      {{{"op", "what"}}, "unknown operation 'what'"},
      {{{"op", "bird"}, {"sn", "0000ABCD"}, {"fw", "FW"}, {"bld", "7"}, {"no_cal", "0"}},
       "no_cal must be true or false"},
      {{{"op", "bird"}, {"sn", "0000ABCD"}, {"fw", "FW"}, {"bld", "7x"}, {"no_cal", "false"}},
       "bad build number '7x'"},
      {{{"op", "fix"}, {"fp", "00000001%2000000002"}, {"brief", "true"}}, "bad fingerprint"},
      {{{"op", "ent_jwt"}, {"sn", "0000ABCD"}, {"json", "true"}}, "json must be false"},
  };
  // Every rejected query still gets HTTP status 200. The failure is carried in the body, as
  // "error" followed by the reason.
  for (const auto& [params, why] : cases) EXPECT_EQ(Get(server.url(), params), "200 error\n" + why + "\n");
}
