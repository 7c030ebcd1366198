#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "TestSupport.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFBaseComponent.h"
#include "runtime/FFLoad.h"
#include "runtime/MyUtilStubs.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string Folder(const char* name) { return test::TestDataDir() + "/" + name; }

// File name (e.g. "libavcodec.so.59") -> every path it is mapped from.
std::map<std::string, std::set<std::string>> MappedFamily() {
  std::map<std::string, std::set<std::string>> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const fs::path path = line.substr(slash);
    const std::string file = path.filename();
    static const std::set<std::string> kFamily = {"libavcodec",    "libavdevice", "libavfilter", "libavformat",
                                                  "libavutil",     "libswresample", "libswscale", "libpostproc"};
    const std::string base = file.substr(0, file.find(".so"));
    if (kFamily.count(base)) out[base + ".so"].insert(path.parent_path());
  }
  return out;
}

bool AllSlots(TLibrary lib, bool bound) {
  for (const TEntryPoint& e : LibraryItem(lib).Entries())
    if ((*e.Slot != nullptr) != bound) return false;
  return true;
}

class LoaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TFFLoader& loader = FFLoader();
    loader.Unload(TLibraries::All());
    for (TLibrary l : kAllLibraries) loader.SetLibraryName(l, "");
    loader.SetLibraryPath("");
  }
  TFFLoader& loader = FFLoader();
};

TEST_F(LoaderTest, FormsLinuxFileNames) {
  const std::map<TLibrary, std::string> expected = {
      {TLibrary::avCodec, "libavcodec.so.59"},   {TLibrary::avDevice, "libavdevice.so.59"},
      {TLibrary::avFilter, "libavfilter.so.8"},  {TLibrary::avFormat, "libavformat.so.59"},
      {TLibrary::avUtil, "libavutil.so.57"},     {TLibrary::swResample, "libswresample.so.4"},
      {TLibrary::swScale, "libswscale.so.6"},    {TLibrary::myUtil, "libc.so.6"}};
  for (const auto& [lib, name] : expected) EXPECT_EQ(loader.GetLibraryName(lib), name);
}

TEST_F(LoaderTest, LoadsBindsAndUnloadsFromTheSystem) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  for (TLibrary l : kAllLibraries) {
    EXPECT_TRUE(loader.Loaded(l));
    EXPECT_TRUE(AllSlots(l, true)) << LibraryItem(l).Name;
  }
  EXPECT_EQ(std::string(av::av_version_info()).substr(0, 3), "5.1");
  EXPECT_EQ(crt::strtol("0x1F", nullptr, 16), 31);

  loader.Unload(kDecoderLibraries);
  for (TLibrary l : kDecoderLibraries.Members()) {
    EXPECT_FALSE(loader.Loaded(l));
    EXPECT_TRUE(AllSlots(l, false)) << LibraryItem(l).Name;
  }
  EXPECT_TRUE(loader.Loaded(TLibrary::avFilter));  // not a member of that set
  EXPECT_EQ(MappedFamily().count("libavcodec.so"), 1u);  // still needed by avfilter
  loader.Unload(TLibraries::All());
  EXPECT_TRUE(MappedFamily().empty());
}

TEST_F(LoaderTest, FolderLibrariesFindEachOtherNotTheSystemCopies) {
  const std::string folder = Folder("qvdll");
  loader.SetLibraryPath(folder);  // no trailing delimiter on purpose
  ASSERT_TRUE(loader.Load(kEncoderLibraries)) << loader.LastErrMsg();
  const auto mapped = MappedFamily();
  EXPECT_EQ(mapped.size(), 8u);
  for (const auto& [file, dirs] : mapped)
    EXPECT_EQ(dirs, std::set<std::string>{fs::canonical(folder)}) << file;
  // The log callback went into the folder's avutil, which the others use.
  EXPECT_EQ(std::string(av::av_version_info()).substr(0, 3), "5.1");
}

TEST_F(LoaderTest, FileMissingInFolderFallsBackToSystemSearch) {
  const std::string folder = Folder("qvdll_partial") + "/";
  loader.SetLibraryPath(folder);
  ASSERT_TRUE(loader.Load(kEncoderLibraries)) << loader.LastErrMsg();
  const auto mapped = MappedFamily();
  for (const auto& [file, dirs] : mapped) {
    ASSERT_EQ(dirs.size(), 1u) << file << " mapped twice";
    if (file == "libavdevice.so")
      EXPECT_NE(*dirs.begin(), fs::canonical(folder).string());
    else
      EXPECT_EQ(*dirs.begin(), fs::canonical(folder).string()) << file;
  }
  EXPECT_TRUE(mapped.count("libavdevice.so"));
}

TEST_F(LoaderTest, MissingExportFailsAndUnloadsTheWholeSet) {
  const std::string folder = Folder("fake_avutil");
  loader.SetLibraryPath(folder);
  ASSERT_FALSE(loader.Load(kDecoderLibraries));
  EXPECT_EQ(loader.LastErrMsg(), "Load function av_version_info@libavutil.so.57 error: " + folder +
                                     "/libavutil.so.57: undefined symbol: av_version_info");
  for (TLibrary l : kDecoderLibraries.Members()) {
    EXPECT_FALSE(loader.Loaded(l)) << LibraryItem(l).Name;
    EXPECT_TRUE(AllSlots(l, false)) << LibraryItem(l).Name;
  }
  EXPECT_FALSE(loader.Loaded(kDecoderLibraries));
}

TEST_F(LoaderTest, MissingDataExportNamesAVariable) {
  void* handle = dlopen((Folder("fake_avutil") + "/libavutil.so.57").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  void* found = nullptr;
  void* missing = nullptr;
  const TEntryPoint entries[] = {{"qv_fake_avutil_marker", &found, false}, {"av_pix_fmt_descriptors", &missing, true}};
  try {
    BindEntries(handle, "libavutil.so.57", entries);
    ADD_FAILURE() << "binding succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Load variable av_pix_fmt_descriptors@libavutil.so.57 error: " +
                                         Folder("fake_avutil") +
                                         "/libavutil.so.57: undefined symbol: av_pix_fmt_descriptors");
  }
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(missing, nullptr);
  ResetEntries(entries);
  EXPECT_EQ(found, nullptr);
  dlclose(handle);
}

TEST_F(LoaderTest, MissingFileReportsTheLoaderText) {
  loader.SetLibraryName(TLibrary::avDevice, "libnosuch.so.1");
  EXPECT_FALSE(loader.Load(TLibrary::avDevice));
  EXPECT_EQ(loader.LastErrMsg(),
            "Load library libnosuch.so.1 error: libnosuch.so.1: cannot open shared object file: No such file or directory");
  loader.SetLibraryPath("/nowhere");
  EXPECT_FALSE(loader.Load(TLibrary::avDevice));
  EXPECT_EQ(loader.LastErrMsg(), "Load library /nowhere/libnosuch.so.1 error: libnosuch.so.1: cannot open shared "
                                 "object file: No such file or directory");
}

TEST_F(LoaderTest, SystemLibraryIgnoresTheLibraryFolder) {
  // The fake folder holds a file of the right name that would fail binding.
  const fs::path folder = fs::path(Folder("fake_libc"));
  fs::create_directories(folder);
  fs::copy_file(Folder("fake_avutil") + "/libavutil.so.57", folder / "libc.so.6", fs::copy_options::overwrite_existing);
  loader.SetLibraryPath(folder);
  EXPECT_TRUE(loader.Load(TLibrary::myUtil)) << loader.LastErrMsg();
}

TEST_F(LoaderTest, NameWithFolderOfItsOwnIgnoresLibraryFolder) {
  loader.SetLibraryPath(Folder("fake_avutil"));
  const std::string own = fs::canonical(Folder("qvdll")).string() + "/libavutil.so.57";
  loader.SetLibraryName(TLibrary::avUtil, own);
  EXPECT_EQ(loader.GetLibraryName(TLibrary::avUtil), own);
  ASSERT_TRUE(loader.Load(TLibrary::avUtil)) << loader.LastErrMsg();
  EXPECT_EQ(MappedFamily()["libavutil.so"], std::set<std::string>{fs::canonical(Folder("qvdll"))});
  loader.SetLibraryName(TLibrary::avUtil, "");  // renaming unloads
  EXPECT_FALSE(loader.Loaded(TLibrary::avUtil));
  EXPECT_TRUE(AllSlots(TLibrary::avUtil, false));
}

TEST_F(LoaderTest, CheckLibAVNamesTheFirstMissingLibrary) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  EXPECT_NO_THROW(loader.CheckLibAV(kDecoderLibraries));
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
    TLibraryPin inner = loader.Pin({TLibrary::swScale, TLibrary::avUtil});
    const TLibraryPin moved = std::move(inner);  // the moved-from pin lets go of nothing
  }
  EXPECT_FALSE(loader.Unload(kDecoderLibraries));
  EXPECT_EQ(loader.LastErrMsg(), "Library swscale is in use.");
  for (TLibrary l : kAllLibraries) EXPECT_TRUE(loader.Loaded(l)) << LibraryItem(l).Name;  // nothing of the set went
  EXPECT_FALSE(loader.SetLibraryName(TLibrary::swScale, "elsewhere/libswscale.so.6"));
  EXPECT_EQ(loader.GetLibraryName(TLibrary::swScale), "libswscale.so.6");
  EXPECT_TRUE(loader.Unload(TLibrary::avUtil));  // the inner pin is gone
  outer = TLibraryPin();
  EXPECT_TRUE(loader.Unload(TLibraries::All()));
  EXPECT_TRUE(MappedFamily().empty());
}

TEST_F(LoaderTest, AFailedSetLoadKeepsOnlyThePinnedMembersLoadedBefore) {
  ASSERT_TRUE(loader.Load(TLibrary::avUtil)) << loader.LastErrMsg();
  ASSERT_TRUE(loader.Load(TLibrary::swScale)) << loader.LastErrMsg();
  const TLibraryPin pin = loader.Pin({TLibrary::avUtil, TLibrary::avCodec});
  ASSERT_TRUE(loader.SetLibraryName(TLibrary::swResample, "libnosuchlibrary.so"));
  EXPECT_FALSE(loader.Load(kDecoderLibraries));
  EXPECT_NE(loader.LastErrMsg().find("libnosuchlibrary.so"), std::string::npos) << loader.LastErrMsg();
  EXPECT_TRUE(loader.Loaded(TLibrary::avUtil));
  for (TLibrary l : {TLibrary::avCodec, TLibrary::avFormat, TLibrary::swScale}) {
    EXPECT_FALSE(loader.Loaded(l)) << LibraryItem(l).Name;
    EXPECT_TRUE(AllSlots(l, false)) << LibraryItem(l).Name;
  }
}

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
  EXPECT_EQ(c.FLastErrMsg, loader.LastErrMsg());
  EXPECT_FALSE(c.AVLibLoaded());
  EXPECT_TRUE(c.LoadAVLib(Folder("qvdll")));
  EXPECT_TRUE(c.AVLibLoaded());
  EXPECT_TRUE(c.UnloadAVLib());
  EXPECT_FALSE(c.AVLibLoaded());
}

}  // namespace
}  // namespace qv
