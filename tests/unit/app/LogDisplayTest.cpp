/*
 * Checks how a display and the log route formatted messages. Each recorded display line is a level
 * letter, a colon and the text: LEVEL_ERROR shows as E and any other level as I, and muting drops
 * messages until it is lifted. The log writes a line only when its package mask shares a bit with
 * the activated packages or is 0, and formatted text is cut to 2047 characters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"

TEST(Display, RoutesMutesAndCuts) {
  RecordingDisplay d;
  d.message(UpdaterDisplayInterface::LEVEL_INFO, "a %d", 1);
  d.message(UpdaterDisplayInterface::LEVEL_ERROR, "b %s", "x");
  d.mute_messages(true);
  d.message(UpdaterDisplayInterface::LEVEL_ERROR, "hidden");
  d.mute_messages(false);
  d.message(UpdaterDisplayInterface::LEVEL_ERROR, "shown");
  d.message(static_cast<UpdaterDisplayInterface::Level>(7), "other levels are info");
  EXPECT_EQ(d.lines, (std::vector<std::string>{"I:a 1", "E:b x", "E:shown", "I:other levels are info"}));

  std::string long_text(3000, 'z');
  d.lines.clear();
  d.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", long_text.c_str());
  ASSERT_EQ(d.lines.size(), 1u);
  // The 2 is the "I:" prefix, and the 3000 formatted characters are cut to 2047.
  EXPECT_EQ(d.lines[0].size(), 2u + 2047u);
}

TEST(Log, PackagesGateLinesAndZeroAlwaysWrites) {
  LogCapture capture;
  Log::log(DEBUG_Updater, "off %d\n", 1);
  Log::log(0, "always\n");
  Log::ActivatePackage(DEBUG_Updater | DEBUG_APP);
  Log::log(DEBUG_Updater, "on %d\n", 2);
  Log::log(DEBUG_APP | DEBUG_BirdFile, "any shared bit\n");
  Log::DeactivatePackage(DEBUG_Updater);
  Log::log(DEBUG_Updater, "off again\n");
  Log::log(DEBUG_BirdFile, "other package\n");
  EXPECT_EQ(capture.text(), "always\non 2\nany shared bit\n");
}

TEST(Log, CutsAt2047AndWritesNothingWithoutOutput) {
  {
    LogCapture capture;
    std::string long_text(3000, 'q');
    Log::log(0, "%s", long_text.c_str());
    EXPECT_EQ(capture.text().size(), 2047u);
  }
  Log::log(0, "no output set: dropped\n");  // must not crash
}
