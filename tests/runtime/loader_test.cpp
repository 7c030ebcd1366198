/*
 * Exercises the process-wide loader returned by FFLoader. It checks the file names the loader
 * forms, loading and binding library sets from the system or from a test-data folder, the loader's
 * error texts, and unloading. Every test shares that one loader, so TearDown unloads everything
 * and clears each name and the folder. MappedFamily reads which family files the process has
 * actually mapped, and from which folders, so the tests check where a library came from instead of
 * trusting the loader's own flags. Pins keep members of a set loaded and make unloading or
 * renaming them fail until the pin goes.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winerror.h>
#endif

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "TestSupport.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFBaseComponent.h"
#include "runtime/FFLoad.h"
#include "runtime/MyUtilStubs.h"
#include "runtime/platform/Library.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Joins the test-data folder and a subfolder with a forward slash, e.g. "qvdll" gives
// TestDataDir() + "/qvdll".
std::string Folder(const char* name) { return test::TestDataDir() + "/" + name; }

// The system's names and loader texts.
#ifdef _WIN32
const std::map<TLibrary, std::string> kFileNames = {
    {TLibrary::avCodec, "avcodec-59.dll"},   {TLibrary::avDevice, "avdevice-59.dll"},
    {TLibrary::avFilter, "avfilter-8.dll"},  {TLibrary::avFormat, "avformat-59.dll"},
    {TLibrary::avUtil, "avutil-57.dll"},     {TLibrary::swResample, "swresample-4.dll"},
    {TLibrary::swScale, "swscale-6.dll"},    {TLibrary::myUtil, "msvcrt.dll"}};
// A file name used only to provoke the loader's not-found text.
const std::string kMissingLibrary = "libnosuch.dll";
#else
// The names the loader forms by default for each library; myUtil is the C run-time, which is why
// its file is not one of the av family.
const std::map<TLibrary, std::string> kFileNames = {
    {TLibrary::avCodec, "libavcodec.so.59"},   {TLibrary::avDevice, "libavdevice.so.59"},
    {TLibrary::avFilter, "libavfilter.so.8"},  {TLibrary::avFormat, "libavformat.so.59"},
    {TLibrary::avUtil, "libavutil.so.57"},     {TLibrary::swResample, "libswresample.so.4"},
    {TLibrary::swScale, "libswscale.so.6"},    {TLibrary::myUtil, "libc.so.6"}};
const std::string kMissingLibrary = "libnosuch.so.1";
#endif
// map::at throws std::out_of_range for a library missing from the table, so asking for an unlisted
// one fails loudly instead of yielding an empty name.
const std::string& FileName(TLibrary lib) { return kFileNames.at(lib); }

// What the system's loader says of a library file that is not there, and of
// a name the file does not export.
std::string NoFileText(const std::string& opened) {
#ifdef _WIN32
  // Both systems' texts start with the bare file name, not the folder that was tried.
  return fs::path(opened).filename().string() + ": " + test::SystemErrorText(ERROR_MOD_NOT_FOUND);
#else
  // E.g. "/nowhere/libnosuch.so.1" gives "libnosuch.so.1: cannot open shared object file: No such
  // file or directory".
  return fs::path(opened).filename().string() + ": cannot open shared object file: No such file or directory";
#endif
}
// On POSIX the text names the full path passed in and the symbol; on Windows the system message
// names neither, so only the loader's prefix identifies them.
std::string NoExportText(const std::string& file, const char* name) {
#ifdef _WIN32
  (void)file, (void)name;  // the text names neither: the caller does
  return test::SystemErrorText(ERROR_PROC_NOT_FOUND);
#else
  return file + ": undefined symbol: " + name;
#endif
}

// Family member (e.g. "avcodec") -> every folder it is loaded from.
std::map<std::string, std::set<fs::path>> MappedFamily() {
  // postproc is counted although kFileNames has no TLibrary for it, so its mapping shows up in the
  // result too.
  static const std::set<std::string> kFamily = {"avcodec", "avdevice",   "avfilter", "avformat",
                                                "avutil",  "swresample", "swscale",  "postproc"};
  std::map<std::string, std::set<fs::path>> out;
  // The files mapped in the process right now, so an unload is seen only once the file is really
  // gone.
  for (const std::string& file : test::LoadedLibraryFiles()) {
    const fs::path path = test::Utf8Path(file);
    // "libavcodec.so.59" on Linux, "avcodec-59.dll" on Windows.
    std::string base = path.filename().string();
    // Cuts at the first '.' or '-': "libavcodec.so.59" gives "libavcodec" and "avcodec-59.dll"
    // gives "avcodec"; the next step drops the "lib" prefix.
    base = base.substr(0, base.find_first_of(".-"));
    if (base.starts_with("lib")) base.erase(0, 3);
    // A member mapped from two folders gets two entries in its set, which the fallback test checks
    // for.
    if (kFamily.count(base)) out[base].insert(path.parent_path());
  }
  return out;
}

// Whether the folders are all the one folder (by what they are, not how they are spelt).
bool AllIn(const std::set<fs::path>& dirs, const std::string& folder) {
  fs::path f = test::Utf8Path(folder);
  if (!f.has_filename()) f = f.parent_path();  // the Windows run-time finds no folder by "name/"
  // fs::equivalent compares the files themselves, so two spellings of one folder match.
  for (const fs::path& d : dirs)
    if (!fs::equivalent(d, f)) return false;
  // An empty set gives false, so a member that was never mapped cannot pass vacuously.
  return !dirs.empty();
}

// True when every entry slot of lib is in the wanted state: all non-null after binding, or all
// null after unloading; a library with no entries passes either way.
bool AllSlots(TLibrary lib, bool bound) {
  for (const TEntryPoint& e : LibraryItem(lib).Entries())
    if ((*e.Slot != nullptr) != bound) return false;
  return true;
}

class LoaderTest : public ::testing::Test {
 protected:
  // Runs after every test, even a failed one, so no loaded library, changed name or folder leaks
  // into the next; the empty name brings back the default that FormsTheSystemsFileNames expects.
  void TearDown() override {
    TFFLoader& loader = FFLoader();
    loader.Unload(TLibraries::All());
    for (TLibrary l : kAllLibraries) loader.SetLibraryName(l, "");
    loader.SetLibraryPath("");
  }
  TFFLoader& loader = FFLoader();
};

TEST_F(LoaderTest, FormsTheSystemsFileNames) {
  // With no SetLibraryName call, the loader reports exactly the defaults in kFileNames.
  for (const auto& [lib, name] : kFileNames) EXPECT_EQ(loader.GetLibraryName(lib), name);
}

TEST_F(LoaderTest, LoadsBindsAndUnloadsFromTheSystem) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  for (TLibrary l : kAllLibraries) {
    EXPECT_TRUE(loader.Loaded(l));
    EXPECT_TRUE(AllSlots(l, true)) << LibraryItem(l).Name;
  }
  // Calls through the bound slots reach the real libraries: the version text checks an av entry,
  // and strtol of "0x1F" in base 16 giving 31 checks a crt entry.
  EXPECT_EQ(std::string(av::av_version_info()).substr(0, 3), "5.1");
  EXPECT_EQ(crt::strtol("0x1F", nullptr, 16), 31);

  // Unloads only the decoder set; avfilter, outside it, must stay loaded.
  loader.Unload(kDecoderLibraries);
  for (TLibrary l : kDecoderLibraries.Members()) {
    EXPECT_FALSE(loader.Loaded(l));
    EXPECT_TRUE(AllSlots(l, false)) << LibraryItem(l).Name;
  }
  EXPECT_TRUE(loader.Loaded(TLibrary::avFilter));  // not a member of that set
  EXPECT_EQ(MappedFamily().count("avcodec"), 1u);  // still needed by avfilter
  loader.Unload(TLibraries::All());
  // Only once every user is unloaded does no family file stay mapped.
  EXPECT_TRUE(MappedFamily().empty());
}

TEST_F(LoaderTest, FolderLibrariesFindEachOtherNotTheSystemCopies) {
  const std::string folder = Folder("qvdll");
  loader.SetLibraryPath(folder);  // no trailing delimiter on purpose
  // Loaded from the folder given without a trailing slash; the message is shown only when loading
  // fails.
  ASSERT_TRUE(loader.Load(kEncoderLibraries)) << loader.LastErrMsg();
  const auto mapped = MappedFamily();
  // All eight kFamily names were mapped, and the loop below requires each to come from the folder
  // alone.
  EXPECT_EQ(mapped.size(), 8u);
  for (const auto& [file, dirs] : mapped) EXPECT_TRUE(AllIn(dirs, folder)) << file;
  // The log callback went into the folder's avutil, which the others use.
  EXPECT_EQ(std::string(av::av_version_info()).substr(0, 3), "5.1");
}

TEST_F(LoaderTest, FileMissingInFolderFallsBackToSystemSearch) {
  // Given with a trailing slash, unlike the previous test, so both spellings of the folder are
  // covered.
  const std::string folder = Folder("qvdll_partial") + "/";
  loader.SetLibraryPath(folder);
  ASSERT_TRUE(loader.Load(kEncoderLibraries)) << loader.LastErrMsg();
  const auto mapped = MappedFamily();
  for (const auto& [file, dirs] : mapped) {
    // A second folder for one name would mean both the folder copy and the system copy got mapped.
    ASSERT_EQ(dirs.size(), 1u) << file << " mapped twice";
    // Only avdevice may come from outside the folder, i.e. from the system search.
    EXPECT_EQ(AllIn(dirs, folder), file != "avdevice") << file;
  }
  EXPECT_TRUE(mapped.count("avdevice"));
}

TEST_F(LoaderTest, MissingExportFailsAndUnloadsTheWholeSet) {
  const std::string folder = Folder("fake_avutil");
  loader.SetLibraryPath(folder);
  // The avutil in fake_avutil lacks av_version_info, so binding fails and the whole decoder set is
  // rolled back.
  ASSERT_FALSE(loader.Load(kDecoderLibraries));
  const std::string avutil = FileName(TLibrary::avUtil);
  EXPECT_EQ(loader.LastErrMsg(), "Load function av_version_info@" + avutil +
                                     " error: " + NoExportText(folder + "/" + avutil, "av_version_info"));
  for (TLibrary l : kDecoderLibraries.Members()) {
    EXPECT_FALSE(loader.Loaded(l)) << LibraryItem(l).Name;
    EXPECT_TRUE(AllSlots(l, false)) << LibraryItem(l).Name;
  }
  EXPECT_FALSE(loader.Loaded(kDecoderLibraries));
}

TEST_F(LoaderTest, MissingDataExportNamesAVariable) {
  const std::string avutil = FileName(TLibrary::avUtil);
  void* handle = platform::OpenLibrary(Folder("fake_avutil") + "/" + avutil);
  ASSERT_NE(handle, nullptr) << platform::LibraryError();
  void* found = nullptr;
  void* missing = nullptr;
  // The second entry is marked by its third field, and the message expected below calls it a
  // variable, not a function.
  const TEntryPoint entries[] = {{"qv_fake_avutil_marker", &found, false}, {"av_pix_fmt_descriptors", &missing, true}};
  try {
    BindEntries(handle, avutil, entries);
    ADD_FAILURE() << "binding succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Load variable av_pix_fmt_descriptors@" + avutil + " error: " +
                                         NoExportText(Folder("fake_avutil") + "/" + avutil, "av_pix_fmt_descriptors"));
  }
  // Entries bound before the failing one keep their address; only ResetEntries below clears them.
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(missing, nullptr);
  ResetEntries(entries);
  EXPECT_EQ(found, nullptr);
  platform::CloseLibrary(handle);
}

TEST_F(LoaderTest, MissingFileReportsTheLoaderText) {
  loader.SetLibraryName(TLibrary::avDevice, kMissingLibrary);
  EXPECT_FALSE(loader.Load(TLibrary::avDevice));
  // With no folder set, the name goes to the system search and appears unchanged in the message.
  EXPECT_EQ(loader.LastErrMsg(), "Load library " + kMissingLibrary + " error: " + NoFileText(kMissingLibrary));
  loader.SetLibraryPath("/nowhere");
  // With a folder set, the folder is joined with '/', and that full path is what the message
  // reports.
  EXPECT_FALSE(loader.Load(TLibrary::avDevice));
  EXPECT_EQ(loader.LastErrMsg(),
            "Load library /nowhere/" + kMissingLibrary + " error: " + NoFileText("/nowhere/" + kMissingLibrary));
}

TEST_F(LoaderTest, SystemLibraryIgnoresTheLibraryFolder) {
  // The fake folder holds a file of the right name that would fail binding.
  const fs::path folder = fs::path(Folder("fake_libc"));
  fs::create_directories(folder);
  // The copy carries myUtil's file name, so a lookup in this folder would find a file whose
  // exports do not match.
  test::CopyFileOver(Folder("fake_avutil") + "/" + FileName(TLibrary::avUtil), folder / FileName(TLibrary::myUtil));
  loader.SetLibraryPath(Folder("fake_libc"));
  // Success shows myUtil came from the system search and not from the folder.
  EXPECT_TRUE(loader.Load(TLibrary::myUtil)) << loader.LastErrMsg();
}

TEST_F(LoaderTest, NameWithFolderOfItsOwnIgnoresLibraryFolder) {
  loader.SetLibraryPath(Folder("fake_avutil"));
  // canonical needs the folder to exist and returns an absolute path, so the name carries its own
  // folder.
  const std::string own = fs::canonical(Folder("qvdll")).string() + "/" + FileName(TLibrary::avUtil);
  loader.SetLibraryName(TLibrary::avUtil, own);
  EXPECT_EQ(loader.GetLibraryName(TLibrary::avUtil), own);
  ASSERT_TRUE(loader.Load(TLibrary::avUtil)) << loader.LastErrMsg();
  // Mapped from qvdll even though the library folder points at fake_avutil.
  EXPECT_TRUE(AllIn(MappedFamily()["avutil"], Folder("qvdll")));
  loader.SetLibraryName(TLibrary::avUtil, "");  // renaming unloads
  EXPECT_FALSE(loader.Loaded(TLibrary::avUtil));
  EXPECT_TRUE(AllSlots(TLibrary::avUtil, false));
}

TEST_F(LoaderTest, CheckLibAVNamesTheFirstMissingLibrary) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  EXPECT_NO_THROW(loader.CheckLibAV(kDecoderLibraries));
  // Unloading avformat alone leaves the rest of the decoder set loaded, so CheckLibAV must name
  // that member.
  loader.Unload(TLibrary::avFormat);
  try {
    loader.CheckLibAV(kDecoderLibraries);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Library avformat not loaded.");
  }
}

TEST_F(LoaderTest, APinRefusesTheUnloadOfItsMembersUntilItGoes) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  TLibraryPin outer = loader.Pin({TLibrary::swScale});
  {
    // Also holds avUtil; the move hands both holds to moved, which lets them go when the block
    // ends.
    TLibraryPin inner = loader.Pin({TLibrary::swScale, TLibrary::avUtil});
    const TLibraryPin moved = std::move(inner);  // the moved-from pin lets go of nothing
  }
  // swscale is held by outer, so the whole unload is refused before any member of the set goes.
  EXPECT_FALSE(loader.Unload(kDecoderLibraries));
  EXPECT_EQ(loader.LastErrMsg(), "Library swscale is in use.");
  for (TLibrary l : kAllLibraries) EXPECT_TRUE(loader.Loaded(l)) << LibraryItem(l).Name;  // nothing of the set went
  // Renaming a pinned library is refused as well, and its name stays the default.
  EXPECT_FALSE(loader.SetLibraryName(TLibrary::swScale, "elsewhere/" + FileName(TLibrary::swScale)));
  EXPECT_EQ(loader.GetLibraryName(TLibrary::swScale), FileName(TLibrary::swScale));
  EXPECT_TRUE(loader.Unload(TLibrary::avUtil));  // the inner pin is gone
  // Assigning an empty pin drops outer's hold on swscale.
  outer = TLibraryPin();
  EXPECT_TRUE(loader.Unload(TLibraries::All()));
  EXPECT_TRUE(MappedFamily().empty());
}

TEST_F(LoaderTest, AFailedSetLoadKeepsOnlyThePinnedMembersLoadedBefore) {
  ASSERT_TRUE(loader.Load(TLibrary::avUtil)) << loader.LastErrMsg();
  ASSERT_TRUE(loader.Load(TLibrary::swScale)) << loader.LastErrMsg();
  // avUtil was loaded before the pin, while avCodec is pinned without being loaded yet.
  const TLibraryPin pin = loader.Pin({TLibrary::avUtil, TLibrary::avCodec});
  // Renaming works because swResample is neither loaded nor pinned; the bad name then makes the
  // set load fail.
  ASSERT_TRUE(loader.SetLibraryName(TLibrary::swResample, "libnosuchlibrary.so"));
  EXPECT_FALSE(loader.Load(kDecoderLibraries));
  EXPECT_NE(loader.LastErrMsg().find("libnosuchlibrary.so"), std::string::npos) << loader.LastErrMsg();
  // avUtil, loaded before and pinned, survives the rollback; avCodec, pinned but loaded only by
  // the failed call, and swScale, loaded before but not pinned, are both unloaded.
  EXPECT_TRUE(loader.Loaded(TLibrary::avUtil));
  for (TLibrary l : {TLibrary::avCodec, TLibrary::avFormat, TLibrary::swScale}) {
    EXPECT_FALSE(loader.Loaded(l)) << LibraryItem(l).Name;
    EXPECT_TRUE(AllSlots(l, false)) << LibraryItem(l).Name;
  }
}

// Exposes TFFBaseComponent's protected set helpers for the decoder set, keeping load errors in its
// own field.
class TestComponent : public TFFBaseComponent {
 public:
  bool LoadAVLib(const std::string& path) { return LoadLibrarySet(path, kDecoderLibraries, FLastErrMsg); }
  bool AVLibLoaded() const { return LibrarySetLoaded(kDecoderLibraries); }
  bool UnloadAVLib() { return UnloadLibrarySet(kDecoderLibraries); }
  std::string FLastErrMsg;
};

TEST_F(LoaderTest, ComponentContract) {
  TestComponent c;
  EXPECT_EQ(c.Version(), "4.5a");
  EXPECT_EQ(c.ReadTimeout(), DebuggerAttached() ? 0 : 30000);
  EXPECT_EQ(c.WriteTimeout(), c.ReadTimeout());
  EXPECT_FALSE(c.LoadAVLib(Folder("fake_avutil")));
  // The component gets the same message the loader keeps.
  EXPECT_EQ(c.FLastErrMsg, loader.LastErrMsg());
  EXPECT_FALSE(c.AVLibLoaded());
  EXPECT_TRUE(c.LoadAVLib(Folder("qvdll")));
  EXPECT_TRUE(c.AVLibLoaded());
  EXPECT_TRUE(c.UnloadAVLib());
  EXPECT_FALSE(c.AVLibLoaded());
}

}  // namespace
}  // namespace qv
