/*
 * Exercises the aFile wrappers against real files in a TempDir. It covers opening and creating
 * with path and mode checks, then reading, writing and formatted printing according to the mode.
 * It also covers seeking, sizing and line reading, and existence, deletion and closing. Handles
 * live in a FileCloser so they are closed even after a failed ASSERT ends a test early.
 * WriteWholeFile and ReadWholeFile set up and check file contents without going through the
 * wrapper.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Corvantis2/unix/aFile.h"
#include "support/TempDir.h"

namespace {

// Closes the handle when the test ends. aFile_Close(&f) sets f to null (checked in
// ReadsShortThenEOFAndRespectsModes), so a handle the test already closed is not closed again.
struct FileCloser {
  aFile* f;
  ~FileCloser() {
    if (f) aFile_Close(&f);
  }
};

}  // namespace

// Each refused open returns null: a null name, an empty name, mode 3, a read of a file that was
// never written, and a name of 4097 characters.
TEST(File, OpenRefusesBadPathsAndModes) {
  TempDir dir;
  std::string path = dir.file("x");
  EXPECT_EQ(aFile_Open(nullptr, 0), nullptr);
  EXPECT_EQ(aFile_Open("", 1), nullptr);
  EXPECT_EQ(aFile_Open(path.c_str(), 3), nullptr);
  EXPECT_EQ(aFile_Open(path.c_str(), 0), nullptr) << "read of a missing file";
  // One character over the 4096 the length check allows; aFile_Exists and aFile_Delete apply the
  // same limit.
  std::string tooLong(4097, 'a');
  EXPECT_EQ(aFile_Open(tooLong.c_str(), 1), nullptr);
  EXPECT_FALSE(aFile_Exists(tooLong.c_str()));
  // 4096 characters passes the length check and fails only at the system.
  std::string longest = dir.path();
  // Appends names of directories that are never created until the length reaches 3996, then the
  // last name fills what is left. For example, if the loop ends at 4000, the last name is 95 c's
  // and 4000 + 1 + 95 = 4096.
  while (longest.size() < 4096 - 100)
    longest += "/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  longest += "/" + std::string(4096 - longest.size() - 1, 'c');
  ASSERT_EQ(longest.size(), 4096u);
  // Fails because the b directories do not exist, not because of the length.
  EXPECT_EQ(aFile_Open(longest.c_str(), 1), nullptr);
  // aErrFileNameLength comes only from the length check, so the results of the two deletes tell
  // the 4097-character name from the 4096-character one.
  EXPECT_EQ(aFile_Delete(tooLong.c_str()), aErrFileNameLength);
  EXPECT_NE(aFile_Delete(longest.c_str()), aErrFileNameLength) << "reached the system, not the length check";
}

// A new file only: whatever has the name (a file, a link to a file, a
// dangling link) makes it fail with EEXIST and keeps its bytes.
TEST(File, CreateNewNeverOpensWhatExists) {
  TempDir dir;
  const std::string target = dir.file("target");
  WriteWholeFile(target, "keep");
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  const std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& taken : {target, link, dangling}) {
    // Cleared so that EEXIST can only have come from this call.
    errno = 0;
    EXPECT_EQ(aFile_CreateNew(taken.c_str()), nullptr) << taken;
    EXPECT_EQ(errno, EEXIST) << taken;
  }
  // The file behind the link kept its bytes, and the dangling link's target was not created
  // through it.
  EXPECT_EQ(ReadWholeFile(target), "keep");
  EXPECT_FALSE(aFile_Exists(dir.file("nowhere").c_str()));
  EXPECT_EQ(aFile_CreateNew(""), nullptr);
  // A new name succeeds, and the handle is write-only, so the read below is refused with aErrMode.
  FileCloser fresh{aFile_CreateNew(dir.file("fresh").c_str())};
  ASSERT_NE(fresh.f, nullptr);
  size_t count = 0;
  EXPECT_EQ(aFile_Write(fresh.f, "new", 3, &count), aErrNone);
  char byte = 0;
  EXPECT_EQ(aFile_Read(fresh.f, &byte, 1, &count), aErrMode);
}

TEST(File, ReadsShortThenEOFAndRespectsModes) {
  TempDir dir;
  std::string path = dir.file("five");
  WriteWholeFile(path, "12345");
  FileCloser in{aFile_Open(path.c_str(), aFileModeRead)};
  ASSERT_NE(in.f, nullptr);
  char buf[8];
  // Any result but 5 shows the count was written; the next read reports aErrEOF with a count of 0.
  size_t count = 99;
  EXPECT_EQ(aFile_Read(in.f, buf, 8, &count), aErrNone);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(aFile_Read(in.f, buf, 8, &count), aErrEOF);
  EXPECT_EQ(count, 0u);
  // A read handle refuses Write and Printf with aErrMode; a null buffer is aErrParam even on a
  // valid handle.
  EXPECT_EQ(aFile_Write(in.f, "x", 1, nullptr), aErrMode);
  EXPECT_EQ(aFile_Printf(in.f, "x"), aErrMode);
  EXPECT_EQ(aFile_Read(in.f, nullptr, 1, nullptr), aErrParam);

  FileCloser out{aFile_Open(dir.file("w").c_str(), aFileModeWrite)};
  ASSERT_NE(out.f, nullptr);
  // The write handle refuses Read and ReadLine, and Sync is accepted on it but refused on the read
  // handle.
  EXPECT_EQ(aFile_Read(out.f, buf, 1, nullptr), aErrMode);
  EXPECT_EQ(aFile_ReadLine(out.f, buf, sizeof buf, nullptr), aErrMode);
  EXPECT_EQ(aFile_Printf(out.f, "%d-%s", 7, "ok"), aErrNone);
  EXPECT_EQ(aFile_Sync(out.f), aErrNone);
  EXPECT_EQ(aFile_Sync(in.f), aErrMode);
  // Closing nulls out.f so FileCloser skips it, and the file then holds the formatted text.
  EXPECT_EQ(aFile_Close(&out.f), aErrNone);
  EXPECT_EQ(out.f, nullptr);
  EXPECT_EQ(ReadWholeFile(dir.file("w")), "7-ok");
}

TEST(File, AppendStartsAtEndAndSeekBounds) {
  TempDir dir;
  std::string path = dir.file("ten");
  WriteWholeFile(path, "0123456789");
  FileCloser f{aFile_Open(path.c_str(), aFileModeAppend)};
  ASSERT_NE(f.f, nullptr);
  // Preset to a value the call must overwrite, since append mode opens at the end, offset 10.
  size_t pos = 123;
  EXPECT_EQ(aFile_GetPosition(f.f, &pos), aErrNone);
  EXPECT_EQ(pos, 10u);
  // Whence 0 counts from the start, 1 from the current position and 2 from the end. Any target
  // past offset 10 or before 0 is aErrRange.
  EXPECT_EQ(aFile_Seek(f.f, 0, 2), aErrNone);
  EXPECT_EQ(aFile_Seek(f.f, 1, 2), aErrRange);
  EXPECT_EQ(aFile_Seek(f.f, -11, 2), aErrRange);
  EXPECT_EQ(aFile_Seek(f.f, -1, 0), aErrRange);
  // 3 from the start, then 2 forward from there, gives 5.
  EXPECT_EQ(aFile_Seek(f.f, 3, 0), aErrNone);
  EXPECT_EQ(aFile_Seek(f.f, 2, 1), aErrNone);
  EXPECT_EQ(aFile_GetPosition(f.f, &pos), aErrNone);
  EXPECT_EQ(pos, 5u);
  size_t size = 0;
  EXPECT_EQ(aFile_GetSize(f.f, &size), aErrNone);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(aFile_GetPosition(f.f, &pos), aErrNone);
  EXPECT_EQ(pos, 5u) << "GetSize restores the position";
  EXPECT_EQ(aFile_Seek(f.f, 0, 0), aErrNone);
  pos = 77;
  EXPECT_EQ(aFile_GetPosition(f.f, &pos), aErrNone);
  EXPECT_EQ(pos, 0u) << "position 0 is reported, not left stale";
  ASSERT_EQ(aFile_Write(f.f, "AB", 2, nullptr), aErrNone);  // append mode writes at the end
  ASSERT_EQ(aFile_Close(&f.f), aErrNone);
  EXPECT_EQ(ReadWholeFile(path), "0123456789AB");
}

TEST(File, ReadLineSplitsLongLines) {
  TempDir dir;
  std::string path = dir.file("lines");
  WriteWholeFile(path, "abcd\nabcde\nlast");
  FileCloser f{aFile_Open(path.c_str(), aFileModeRead)};
  ASSERT_NE(f.f, nullptr);
  // Six bytes hold five characters and the terminating NUL.
  char buf[6];
  size_t length = 0;
  EXPECT_EQ(aFile_ReadLine(f.f, buf, sizeof buf, &length), aErrNone);
  EXPECT_STREQ(buf, "abcd\n");
  EXPECT_EQ(length, 5u);
  // abcde plus its newline needs six characters, so the first five come back with aErrOverrun and
  // the newline is left for the next call.
  EXPECT_EQ(aFile_ReadLine(f.f, buf, sizeof buf, &length), aErrOverrun);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(aFile_ReadLine(f.f, buf, sizeof buf, &length), aErrNone);
  EXPECT_STREQ(buf, "\n");
  // A last line without a newline still returns aErrNone; only the call after it reports aErrEOF,
  // with an empty string.
  EXPECT_EQ(aFile_ReadLine(f.f, buf, sizeof buf, &length), aErrNone);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(aFile_ReadLine(f.f, buf, sizeof buf, &length), aErrEOF);
  EXPECT_STREQ(buf, "");
}

TEST(File, ExistsCloseAndDelete) {
  TempDir dir;
  std::string path = dir.file("f");
  EXPECT_FALSE(aFile_Exists(path.c_str()));
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
  WriteWholeFile(path, "x");
  EXPECT_TRUE(aFile_Exists(path.c_str()));
  EXPECT_FALSE(aFile_Exists(dir.path().c_str())) << "a directory is not a file";
  EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
  EXPECT_FALSE(aFile_Exists(path.c_str()));

  // Close takes the address of the handle and refuses both a null address and a null handle; the
  // other calls refuse a null handle.
  aFile* none = nullptr;
  EXPECT_EQ(aFile_Close(&none), aErrParam);
  EXPECT_EQ(aFile_Close(nullptr), aErrParam);
  EXPECT_EQ(aFile_Read(nullptr, nullptr, 0, nullptr), aErrParam);
  size_t size = 0;
  EXPECT_EQ(aFile_GetSize(nullptr, &size), aErrParam);
}

TEST(File, DeleteInReadOnlyDirectoryIsPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  std::string sub = dir.file("ro");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  WriteWholeFile(sub + "/f", "x");
  // Deleting needs write permission on the containing directory, and mode 0555 takes it away after
  // the file is written.
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  EXPECT_EQ(aFile_Delete((sub + "/f").c_str()), aErrPermission);
}
