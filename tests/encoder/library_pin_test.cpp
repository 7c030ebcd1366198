// Every holder of library objects pins its libraries: an unload while it lives
// is refused and leaves it working; once it is gone the unload goes through.
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "EncoderTestSupport.h"
#include "encoder/StreamIO.h"
#include "probe/FFDecoder.h"

namespace qv {
namespace {

using test::MediaFile;
using test::ProbeStreams;

class LibraryPinTest : public test::EncoderTest {};

TEST_F(LibraryPinTest, AProbingComponentKeepsItsLibrariesAndStillProbes) {
  {
    TFFDecoder decoder;
    ASSERT_TRUE(decoder.LoadFile(MediaFile("short_av.mkv")));
    EXPECT_FALSE(TFFDecoder::UnloadAVLib());
    EXPECT_EQ(FFLoader().LastErrMsg(), "Library avcodec is in use.");
    ASSERT_TRUE(TFFDecoder::AVLibLoaded());
    // The open file and a new one are both still read through the libraries.
    EXPECT_EQ(decoder.FirstVideoStreamInfo().CodecName, "mpeg4(MPEG-4 part 2)");
    ASSERT_TRUE(decoder.LoadFile(MediaFile("audio.mp3")));
    EXPECT_EQ(decoder.AudioStreamCount(), 1);
    EXPECT_EQ(decoder.FirstAudioStreamInfo().SampleRate, 44100);
  }
  EXPECT_TRUE(TFFDecoder::UnloadAVLib()) << FFLoader().LastErrMsg();
  EXPECT_FALSE(TFFDecoder::AVLibLoaded());
}

TEST_F(LibraryPinTest, AnEncoderKeepsItsLibrariesAndStillConverts) {
  {
    TFFEncoder e;
    events.Attach(e);
    EXPECT_FALSE(TFFEncoder::UnloadAVLib());
    ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "out.mkv"), 0);
    // Also refused for a member the tasks' decoders do not use.
    EXPECT_FALSE(FFLoader().Unload(TLibrary::avDevice));
    EXPECT_EQ(FFLoader().LastErrMsg(), "Library avdevice is in use.");
    e.Start(0);
    ASSERT_TRUE(events.Ended());
    EXPECT_EQ(Sequence(), (Seq{{0, true, false}, {-1, true, false}}));
    EXPECT_EQ(ProbeStreams(dir / "out.mkv"), "mpeg4,video\nmp2,audio\n");
  }
  EXPECT_TRUE(TFFEncoder::UnloadAVLib()) << FFLoader().LastErrMsg();
  EXPECT_FALSE(TFFEncoder::AVLibLoaded());
}

TEST_F(LibraryPinTest, EachHolderPinsWhatItUses) {
  std::istringstream empty;
  struct Case {
    const char* holder;
    std::function<std::shared_ptr<void>()> make;
    TLibrary pinned;                    // refused while the holder lives
    std::optional<TLibrary> notPinned;  // unloads even then
  };
  const Case cases[] = {
      {"engine", [] { return std::make_shared<TCustomFFmpeg>(); }, TLibrary::avFilter, std::nullopt},
      {"converter", [] { return std::make_shared<TFormatConverter>(); }, TLibrary::swScale, TLibrary::avFormat},
      {"decoder", [] { return std::make_shared<TFFDecoder>(); }, TLibrary::swResample, TLibrary::avDevice},
      {"custom I/O", [&] { return std::shared_ptr<void>(TCustomIO::Create(std::make_unique<TIStreamBackend>(empty), false)); },
       TLibrary::avFormat, TLibrary::swScale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    ASSERT_TRUE(test::LoadSystemLibraries());
    std::shared_ptr<void> holder = c.make();
    EXPECT_FALSE(FFLoader().Unload(c.pinned));
    EXPECT_EQ(FFLoader().LastErrMsg(), std::string("Library ") + LibraryItem(c.pinned).Name + " is in use.");
    EXPECT_TRUE(FFLoader().Loaded(c.pinned));
    if (c.notPinned) {
      EXPECT_TRUE(FFLoader().Unload(*c.notPinned));
    }
    holder.reset();
    EXPECT_TRUE(FFLoader().Unload(TLibraries::All())) << FFLoader().LastErrMsg();
  }
}

}  // namespace
}  // namespace qv
