// The plug-in's window, built on a real processor and rendered for real with a component
// snapshot (no display needed); the checks read pixels at the window's fixed geometry.

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

namespace juce
{
// The framework's own dispatch step (what its modal loop runs); this build has no modal loops.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
// Delivers the message thread's timers and posted messages for a while.
void pumpMessages (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}

// The server thread publishes listening (or noPort) once, soon after the processor is
// built; the tests set the link state themselves only after that, so it is not overwritten.
void waitForServerToSettle (QuilloryProcessor& processor)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 2000;

    while (processor.bridge.linkStatus.load() == LinkStatus::idle && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (2);
}

void setLink (QuilloryProcessor& processor, LinkStatus status, bool sharing, const juce::String& song)
{
    processor.bridge.linkStatus = status;
    processor.bridge.sharing = sharing;
    const juce::ScopedLock sl (processor.bridge.songLock);
    processor.bridge.songName = song;
}

::testing::AssertionResult coloursMatch (juce::Colour actual, juce::Colour expected, int tolerance = 0)
{
    const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };

    if (near (actual.getRed(), expected.getRed()) && near (actual.getGreen(), expected.getGreen())
        && near (actual.getBlue(), expected.getBlue()) && near (actual.getAlpha(), expected.getAlpha()))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << "pixel 0x" << actual.toDisplayString (true) << ", expected 0x"
                                         << expected.toDisplayString (true) << " (tolerance " << tolerance << ")";
}

// A level that the meter reads as `db` (the sum of squares and count of a sine of that
// level) and a peak of `peakDb`; n = 0 is a tick without samples.
struct Tick
{
    float rmsDb;
    float peakDb;
    double timeMs;
    int n = 2048;
};

constexpr float silent = -200.0f; // gives a zero sum of squares or a zero peak

float amplitude (float db) { return db <= silent ? 0.0f : std::pow (10.0f, db / 20.0f); }

void run (QuilloryEditor& editor, const std::vector<Tick>& ticks)
{
    for (const auto& t : ticks)
    {
        // The meter scales the RMS by the square root of 2 (a sine reads its peak level).
        const auto rms = amplitude (t.rmsDb) / std::sqrt (2.0f);
        editor.updateMeter (rms * rms * static_cast<float> (t.n), t.n, amplitude (t.peakDb), t.timeMs);
    }
}

std::vector<Tick> steady (float rmsDb, float peakDb, int count, double fromMs = 0.0)
{
    std::vector<Tick> ticks;

    for (int i = 0; i < count; ++i)
        ticks.push_back ({ rmsDb, peakDb, fromMs + 33.0 * i });

    return ticks;
}

std::vector<Tick> operator+ (std::vector<Tick> a, const std::vector<Tick>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

//==============================================================================
class EditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        waitForServerToSettle (processor);
        editor = std::make_unique<QuilloryEditor> (processor);
    }

    void TearDown() override { editor.reset(); }

    juce::Image snapshot() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }

    template <typename ComponentType>
    ComponentType& child()
    {
        for (auto* c : editor->getChildren())
            if (auto* found = dynamic_cast<ComponentType*> (c))
                return *found;

        throw std::runtime_error ("no such child");
    }

    QuilloryProcessor processor;
    std::unique_ptr<QuilloryEditor> editor;
};

//==============================================================================
TEST_F (EditorTest, MeterBallistics)
{
    // Rising closes 56.54 % of the gap per tick, falling 9.08 %; the peak is held for
    // 1000 ms, then falls 0.6 dB per tick until it meets the tick's own peak.
    const auto peakHalf = 20.0f * std::log10 (0.5f); // -6.0206

    struct Case
    {
        const char* name;
        std::vector<Tick> ticks;
        float levelDb;
        float peakDb;
    };

    const std::vector<Case> cases {
        { "one tick of a step up from silence", { { -20.0f, silent, 0.0 } }, -60.0f + 0.5654f * 40.0f, -60.0f },
        { "full-scale sine settles at 0 dB", steady (0.0f, 0.0f, 40), 0.0f, 0.0f },
        { "one tick of a step down to silence", steady (-20.0f, silent, 40) + std::vector<Tick> { { silent, silent, 2000.0 } },
          -20.0f - 0.0908f * 40.0f, -60.0f },
        { "no samples reads as silence", steady (-20.0f, silent, 40) + std::vector<Tick> { { -10.0f, silent, 2000.0, 0 } },
          -20.0f - 0.0908f * 40.0f, -60.0f },
        { "no samples from the start stays at the floor", { { 0.0f, silent, 0.0, 0 } }, -60.0f, -60.0f },
        // Blocks may come further apart than ticks: a tick without samples within 100 ms of
        // the last one with samples holds level and peak; after that the meter falls.
        { "no samples 100 ms after samples holds",
          steady (-20.0f, -20.0f, 40) + std::vector<Tick> { { silent, silent, 1287.0 + 100.0, 0 } }, -20.0f, -20.0f },
        { "no samples for longer than 100 ms falls",
          steady (-20.0f, -20.0f, 40)
              + std::vector<Tick> { { silent, silent, 1320.0, 0 }, { silent, silent, 1353.0, 0 }, { silent, silent, 1386.0, 0 }, { silent, silent, 1419.0, 0 } },
          -20.0f - 0.0908f * 40.0f, -20.0f },
        { "a held tick doesn't move a falling peak",
          { { silent, peakHalf, 0.0 }, { silent, silent, 1001.0 }, { silent, silent, 1034.0, 0 } }, -60.0f, peakHalf - 0.6f },
        { "peak held up to 1000 ms", { { silent, peakHalf, 0.0 }, { silent, silent, 1000.0 } }, -60.0f, peakHalf },
        { "peak falls 0.6 dB just after the hold",
          { { silent, peakHalf, 0.0 }, { silent, silent, 1000.5 } }, -60.0f, peakHalf - 0.6f },
        { "peak falls 0.6 dB on every later tick",
          { { silent, peakHalf, 0.0 }, { silent, silent, 1001.0 }, { silent, silent, 1034.0 }, { silent, silent, 1067.0 } },
          -60.0f, peakHalf - 1.8f },
        { "an equal peak restarts the hold",
          { { silent, peakHalf, 0.0 }, { silent, peakHalf, 800.0 }, { silent, silent, 1700.0 } }, -60.0f, peakHalf },
        { "the falling peak stops at the tick's own peak",
          { { silent, peakHalf, 0.0 }, { silent, peakHalf - 0.3f, 1100.0 } }, -60.0f, peakHalf - 0.3f },
        { "a higher peak replaces the held one at once", { { silent, -20.0f, 0.0 }, { silent, -3.0f, 10.0 } }, -60.0f, -3.0f },
        { "the peak falls to the floor in silence", std::vector<Tick> { { silent, -58.0f, 0.0 } } + steady (silent, silent, 10, 1100.0), -60.0f, -60.0f },
    };

    for (const auto& c : cases)
    {
        QuilloryEditor fresh (processor);
        run (fresh, c.ticks);
        EXPECT_NEAR (fresh.getLevelDb(), c.levelDb, 0.01f) << c.name;
        EXPECT_NEAR (fresh.getPeakDb(), c.peakDb, 0.01f) << c.name;
    }
}

TEST_F (EditorTest, MeterHoldsStillBetweenLongBlocks)
{
    // A steady sine at -20 dB in blocks of 2048 frames at 48 kHz (one every 42.7 ms, both
    // channels summed) against ticks every 33 ms: about one tick in five takes no block.
    const auto blockMs = 2048.0 * 1000.0 / 48000.0;
    QuilloryEditor fresh (processor);
    int blocksTaken = 0, ticksWithoutBlock = 0;
    float lowest = 0.0f, lowestPeak = 0.0f;

    for (int i = 0; i < 300; ++i)
    {
        const auto nowMs = 33.0 * i;
        const auto blocksArrived = (int) std::floor (nowMs / blockMs) + 1;
        const auto n = (blocksArrived - blocksTaken) * 2 * 2048;
        blocksTaken = blocksArrived;
        ticksWithoutBlock += n == 0 ? 1 : 0;

        run (fresh, { { -20.0f, n > 0 ? -20.0f : silent, nowMs, n } });

        if (nowMs >= 1000.0)
        {
            lowest = juce::jmin (lowest, fresh.getLevelDb() + 20.0f);
            lowestPeak = juce::jmin (lowestPeak, fresh.getPeakDb() + 20.0f);
        }
    }

    EXPECT_GT (ticksWithoutBlock, 40);
    EXPECT_GT (lowest, -0.01f) << "the level dipped below -20 dB";
    EXPECT_GT (lowestPeak, -0.01f) << "the peak dipped below -20 dB";
}

TEST_F (EditorTest, TimerTakesTheAccumulators)
{
    // A full-scale sine, both channels: the sum of squares of 2048 samples at 0.5 each.
    processor.meterSumSquares = 1024.0f;
    processor.meterSampleCount = 2048;
    processor.meterPeak = 1.0f;

    pumpMessages (200);

    EXPECT_EQ (processor.meterSumSquares.load(), 0.0f);
    EXPECT_EQ (processor.meterSampleCount.load(), 0);
    EXPECT_EQ (processor.meterPeak.load(), 0.0f);
    EXPECT_NEAR (editor->getPeakDb(), 0.0f, 0.01f);
    EXPECT_GT (editor->getLevelDb(), -60.0f);
}

//==============================================================================
TEST_F (EditorTest, Layout)
{
    EXPECT_EQ (editor->getWidth(), 440);
    EXPECT_EQ (editor->getHeight(), 252);
    EXPECT_FALSE (editor->isResizable());

    const auto check = [this]
    {
        EXPECT_EQ (editor->getHeaderArea(), juce::Rectangle<int> (18, 18, 404, 40));
        EXPECT_EQ (editor->getCardArea(), juce::Rectangle<int> (18, 72, 290, 84));
        EXPECT_EQ (editor->getMeterArea(), juce::Rectangle<int> (18, 188, 290, 8));
        EXPECT_EQ (child<juce::Slider>().getBounds(), juce::Rectangle<int> (322, 72, 100, 104));
        EXPECT_EQ (child<juce::TextButton>().getBounds(), juce::Rectangle<int> (324, 184, 96, 30));
    };

    check();
    editor->removeIcon();
    check();
}

TEST_F (EditorTest, HeaderWithAndWithoutIcon)
{
    const auto countInHeader = [] (const juce::Image& image, int fromX, int toX, std::function<bool (juce::Colour)> test)
    {
        int count = 0;

        for (int y = 18; y < 58; ++y)
            for (int x = fromX; x < toX; ++x)
                count += test (image.getPixelAt (x, y)) ? 1 : 0;

        return count;
    };

    const auto isAccent = [] (juce::Colour c) { return c == colours::accent; };
    const auto isBackground = [] (juce::Colour c) { return c == colours::bg; };
    const auto darkerThanBackground = [] (juce::Colour c) { return c.getBrightness() < colours::bg.getBrightness() - 0.01f; };

    // The logo is recoloured entirely: solid accent inside, nothing black left.
    auto withIcon = snapshot();
    EXPECT_GT (countInHeader (withIcon, 18, 48, isAccent), 100);
    EXPECT_EQ (countInHeader (withIcon, 18, 48, darkerThanBackground), 0);
    EXPECT_EQ (countInHeader (withIcon, 48, 58, isBackground), 10 * 40) << "gap between icon and title";

    // Without it the title moves 30 pixels left.
    editor->removeIcon();
    auto without = snapshot();
    EXPECT_EQ (countInHeader (without, 0, 440, isAccent), 0);
    EXPECT_EQ (countInHeader (without, 18, 28, isBackground), 10 * 40);
    EXPECT_GT (countInHeader (without, 28, 40, [] (juce::Colour c) { return c != colours::bg; }), 20);
}

//==============================================================================
// Draws what the status row should show onto a plain card, the way the window draws it,
// so that the window's rendering of the exact texts can be compared pixel for pixel.
juce::Image expectedStatusTexts (const juce::String& headline, const juce::String& body)
{
    juce::Image image (juce::Image::ARGB, 440, 252, true);
    juce::Graphics g (image);
    g.fillAll (colours::card);
    g.setColour (colours::text);
    g.setFont (QuilloryLook::semiBold (14.0f));
    g.drawText (headline, juce::Rectangle<float> (52, 84, 240, 22), juce::Justification::centredLeft, true);
    g.setColour (colours::muted);
    g.setFont (QuilloryLook::regular (12.0f));
    g.drawFittedText (body, { 34, 108, 258, 36 }, juce::Justification::topLeft, 2);
    return image;
}

int differingPixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int count = 0;

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;

    return count;
}

TEST_F (EditorTest, StatusCardForEachLinkState)
{
    const auto live = [] (const char* song) { return juce::String (juce::CharPointer_UTF8 ("Live in \xe2\x80\x9c")) + song + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9d")); };
    const juce::String waitingBody = "Open your song in Chrome and start or join its session. It shares by itself once you've chosen it there.";
    const juce::String longSong = juce::String::repeatedString ("Summer Rain ", 10).trimEnd();

    struct Row
    {
        LinkStatus status;
        bool sharing;
        juce::String song;
        juce::Colour dot;
        juce::String headline;
        juce::String body;
    };

    const std::vector<Row> rows {
        { LinkStatus::idle, false, "", colours::muted, "Waiting for Quillory", waitingBody },
        { LinkStatus::listening, true, "Demo", colours::muted, "Waiting for Quillory", waitingBody },
        { LinkStatus::noPort, true, "Demo", colours::red, "Can't open its connection",
          "Ports 47231-47235 are taken (another copy of this plugin, or another app)." },
        { LinkStatus::connected, false, "Demo", colours::accent, "Connected to Quillory", "In the session, choose Share audio > Your DAW." },
        { LinkStatus::connected, true, "Demo", colours::green, live ("Demo"), "Co-writers hear your DAW." },
        { LinkStatus::connected, true, " Demo  ", colours::green, live (" Demo  "), "Co-writers hear your DAW." },
        { LinkStatus::connected, true, longSong, colours::green, live (longSong.toRawUTF8()), "Co-writers hear your DAW." },
        { LinkStatus::connected, true, "", colours::green, "Live in your session", "Co-writers hear your DAW." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.headline);
        setLink (processor, row.status, row.sharing, row.song);
        const auto image = snapshot();

        EXPECT_TRUE (coloursMatch (image.getPixelAt (5, 5), colours::bg));
        EXPECT_TRUE (coloursMatch (image.getPixelAt (430, 245), colours::bg));
        EXPECT_TRUE (coloursMatch (image.getPixelAt (200, 150), colours::card)) << "card below the body";
        EXPECT_TRUE (coloursMatch (image.getPixelAt (25, 140), colours::card)) << "card left of the body";
        EXPECT_TRUE (coloursMatch (image.getPixelAt (200, 72), colours::card.overlaidWith (colours::line), 1)) << "card outline";

        // The dot: 10 by 10 at (34, 90), solid in the middle, background at its corners.
        EXPECT_TRUE (coloursMatch (image.getPixelAt (39, 95), row.dot));
        EXPECT_TRUE (coloursMatch (image.getPixelAt (36, 94), row.dot));
        EXPECT_TRUE (coloursMatch (image.getPixelAt (34, 90), colours::card, 40));

        const auto expected = expectedStatusTexts (row.headline, row.body);
        EXPECT_EQ (differingPixels (image, expected, { 52, 84, 240, 22 }), 0) << "headline";
        EXPECT_EQ (differingPixels (image, expected, { 34, 108, 258, 36 }), 0) << "body";
    }
}

//==============================================================================
TEST_F (EditorTest, MeterBarAndPeakMarker)
{
    const auto marker = colours::text.withAlpha (0.7f);
    ASSERT_EQ (marker.getAlpha(), 0xB2);

    struct Case
    {
        const char* name;
        std::vector<Tick> ticks;
        juce::Colour bar;
        int barEnd;    // first pixel after the bar
        int markerX;   // left pixel of the marker, or -1 when hidden
    };

    // A level of -20 dB fills 40/60 of the 290-pixel track: up to x = 18 + 193.3. A peak
    // of -30 dB puts the marker's left edge at 18 + 145 - 1, one of -6 dB at 18 + 261 - 1.
    const std::vector<Case> cases {
        { "green below -3 dB", steady (-20.0f, -30.0f, 40), colours::green, 211, 162 },
        { "amber above -3 dB", steady (-1.0f, -6.0f, 40), colours::amber, 303, 278 },
        { "red on a 0 dB peak with a low level", steady (-20.0f, 0.0f, 40), colours::red, 211, 307 },
        { "no bar in silence, marker over the track", { { silent, -30.0f, 0.0 } }, colours::card, 18, 162 },
        { "marker hidden at -59.5 dB", { { silent, -59.5f, 0.0 } }, colours::card, 18, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        QuilloryEditor fresh (processor);
        run (fresh, c.ticks);
        const auto image = fresh.createComponentSnapshot (fresh.getLocalBounds(), true, 1.0f);
        const int y = 192; // the middle row of the track

        // Two pixels wide, its left edge one pixel before the peak's place; at 0 dB it
        // reaches one pixel beyond the track, onto the background.
        const auto under = [&] (int x) { return x >= 308 ? colours::bg : (x < c.barEnd ? c.bar : colours::card); };
        const auto isMarker = [&] (int x) { return c.markerX >= 0 && (x == c.markerX || x == c.markerX + 1); };

        for (int x = 20; x < 310; ++x)
        {
            if (std::abs (x - c.barEnd) <= 1 || (x >= 300 && ! isMarker (x)))
                continue; // anti-aliased end of the bar; rounded end of the track

            const auto expected = isMarker (x) ? under (x).overlaidWith (marker) : under (x);
            ASSERT_TRUE (coloursMatch (image.getPixelAt (x, y), expected, isMarker (x) ? 2 : 0)) << "x = " << x;
        }
    }
}

//==============================================================================
TEST_F (EditorTest, MuteButtonColours)
{
    auto& button = child<juce::TextButton>();
    auto* mute = processor.parameters.getParameter ("sendMute");

    // A pixel of the pill's fill left of the text, and one on its top edge, where the
    // outline of a button that is off lies over the half-covered fill.
    const juce::Point<int> fill { 330, 199 };
    const juce::Point<int> topEdge { 372, 184 };

    struct Case
    {
        bool on;
        juce::Button::ButtonState state;
        juce::Colour colour;
    };

    const std::vector<Case> cases {
        { false, juce::Button::buttonNormal, colours::card },
        { false, juce::Button::buttonOver, juce::Colour (0xFF353535) },
        { false, juce::Button::buttonDown, juce::Colour (0xFF414141) },
        { true, juce::Button::buttonNormal, colours::red },
        { true, juce::Button::buttonOver, colours::red.brighter (0.08f) },
        { true, juce::Button::buttonDown, colours::red.brighter (0.15f) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.on ? "on, " : "off, ") + juce::String ((int) c.state));
        mute->setValueNotifyingHost (c.on ? 1.0f : 0.0f);
        ASSERT_EQ (button.getToggleState(), c.on);
        button.setState (c.state);

        const auto image = snapshot();
        EXPECT_TRUE (coloursMatch (image.getPixelAt (fill.x, fill.y), c.colour));

        const auto halfFill = colours::bg.interpolatedWith (c.colour, 0.5f);
        const auto edge = c.on ? halfFill : halfFill.overlaidWith (colours::line);
        EXPECT_TRUE (coloursMatch (image.getPixelAt (topEdge.x, topEdge.y), edge, 3)) << (c.on ? "no outline" : "outline");
    }

    button.setState (juce::Button::buttonNormal);
}

//==============================================================================
TEST_F (EditorTest, KnobValueBoxIsBareText)
{
    // The value box, 64 by 18, centred under the knob: no outline, no fill, light text.
    const juce::Rectangle<int> box (340, 158, 64, 18);
    const auto image = snapshot();
    int textPixels = 0;

    for (int y = box.getY(); y < box.getBottom(); ++y)
    {
        for (int x = box.getX(); x < box.getRight(); ++x)
        {
            const auto c = image.getPixelAt (x, y);

            if (x == box.getX() || y == box.getY() || x == box.getRight() - 1 || y == box.getBottom() - 1)
                ASSERT_TRUE (coloursMatch (c, colours::bg)) << x << ", " << y;

            textPixels += c.getBrightness() > 0.6f ? 1 : 0;
        }
    }

    EXPECT_GT (textPixels, 10);
}

//==============================================================================
TEST_F (EditorTest, ControlsFollowAndDriveTheParameters)
{
    auto& knob = child<juce::Slider>();
    auto& button = child<juce::TextButton>();
    auto* gain = processor.parameters.getParameter ("sendGain");
    auto* mute = processor.parameters.getParameter ("sendMute");

    EXPECT_EQ (knob.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_DOUBLE_EQ (knob.getMinimum(), -24.0);
    EXPECT_DOUBLE_EQ (knob.getMaximum(), 12.0);
    EXPECT_TRUE (knob.getTextFromValue (6.0).endsWith (" dB"));
    EXPECT_EQ (button.getButtonText(), "Mute send");

    // From the host (automation, presets, restored state) to the controls.
    gain->setValueNotifyingHost (gain->convertTo0to1 (-12.0f));
    mute->setValueNotifyingHost (1.0f);
    EXPECT_NEAR (knob.getValue(), -12.0, 1e-4);
    EXPECT_TRUE (button.getToggleState());

    mute->setValueNotifyingHost (0.0f);
    EXPECT_FALSE (button.getToggleState());

    // From the controls to the parameters.
    knob.setValue (6.5, juce::sendNotificationSync); // as a drag does
    EXPECT_NEAR (processor.parameters.getRawParameterValue ("sendGain")->load(), 6.5f, 1e-4f);

    button.triggerClick();
    pumpMessages (50);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("sendMute")->load(), 1.0f);

    button.triggerClick();
    pumpMessages (50);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("sendMute")->load(), 0.0f);
}

//==============================================================================
TEST (QuilloryLookTest, Fonts)
{
    const auto regular = QuilloryLook::regular (12.0f);
    const auto semiBold = QuilloryLook::semiBold (13.0f);
    EXPECT_EQ (regular.getTypefaceName(), "Manrope");
    EXPECT_EQ (regular.getTypefaceStyle(), "Regular");
    EXPECT_FLOAT_EQ (regular.getHeight(), 12.0f);
    EXPECT_EQ (semiBold.getTypefaceName(), "Manrope");
    EXPECT_EQ (semiBold.getTypefaceStyle(), "SemiBold");
    EXPECT_FLOAT_EQ (semiBold.getHeight(), 13.0f);

    QuilloryLook look;
    juce::Label label;
    juce::TextButton button;
    EXPECT_EQ (look.getLabelFont (label), regular);
    EXPECT_EQ (look.getTextButtonFont (button, 40), semiBold);
    EXPECT_EQ (look.getTypefaceForFont (juce::Font (10.0f))->getName(), "Manrope");
}

TEST (QuilloryLookTest, UnreadableFontDataFallsBackToTheDefaultFace)
{
    const std::vector<char> garbage (4096, 'x');
    std::vector<char> truncated (BinaryData::ManropeRegular_ttf, BinaryData::ManropeRegular_ttf + 64);

    struct Case
    {
        const char* name;
        const void* data;
        size_t size;
    };

    const std::vector<Case> cases {
        { "null", nullptr, 0 },
        { "empty", "", 0 },
        { "null with a size", nullptr, 100 },
        { "not a font", garbage.data(), garbage.size() },
        { "a cut-off font", truncated.data(), truncated.size() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto face = typefaces::fromFontData (c.data, c.size);
        EXPECT_EQ (face, nullptr);

        for (bool semiBold : { false, true })
        {
            const auto font = typefaces::makeFont (face, 13.0f, semiBold);
            EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
            EXPECT_EQ (font.isBold(), semiBold);
            EXPECT_FLOAT_EQ (font.getHeight(), 13.0f);

            // Text drawn with the fallback renders.
            juce::Image image (juce::Image::ARGB, 120, 30, true);
            juce::Graphics g (image);
            g.setColour (juce::Colours::white);
            g.setFont (font);
            g.drawText ("Quillory", image.getBounds(), juce::Justification::centred);
            EXPECT_FALSE (image.getPixelAt (60, 15).isTransparent() && image.getPixelAt (40, 15).isTransparent()
                          && image.getPixelAt (80, 15).isTransparent());
        }
    }

    const auto real = typefaces::fromFontData (BinaryData::ManropeSemiBold_ttf, (size_t) BinaryData::ManropeSemiBold_ttfSize);
    ASSERT_NE (real, nullptr);
    EXPECT_EQ (typefaces::makeFont (real, 9.0f, true).getTypefaceStyle(), "SemiBold");
}

//==============================================================================
TEST (QuilloryLookTest, KnobArcsAndPointer)
{
    // A knob drawn into a 100 by 100 area: reduced bounds (6, 6, 88, 88), radius 41.5,
    // centre (50, 50). The framework's default arc runs from 1.2 pi to 2.8 pi.
    const auto start = juce::MathConstants<float>::pi * 1.2f;
    const auto end = juce::MathConstants<float>::pi * 2.8f;

    const auto draw = [&] (int size, float position)
    {
        QuilloryLook look;
        juce::Slider slider;
        juce::Image image (juce::Image::ARGB, size, size, true);
        juce::Graphics g (image);
        look.drawRotarySlider (g, 0, 0, size, size, position, start, end, slider);
        return image;
    };

    const auto onArc = [] (float angle, float radius = 41.5f)
    {
        return juce::Point<int> (juce::roundToInt (50.0f + radius * std::sin (angle)), juce::roundToInt (50.0f - radius * std::cos (angle)));
    };

    const auto track = colours::line.withAlpha (0.25f);

    struct Case
    {
        float position;
        bool valueAtTop;
    };

    for (const auto& c : { Case { 0.0f, false }, Case { 0.75f, true }, Case { 1.0f, true } })
    {
        SCOPED_TRACE (c.position);
        const auto image = draw (100, c.position);
        const auto angle = start + c.position * (end - start);

        const auto pointer = onArc (angle);
        EXPECT_TRUE (coloursMatch (image.getPixelAt (pointer.x, pointer.y), colours::text));

        const auto top = image.getPixelAt (50, 50 - 41);

        if (c.valueAtTop)
            EXPECT_TRUE (top.getAlpha() == 255 && top.getBlue() > top.getGreen()) << "gradient at the top: " << top.toDisplayString (true);
        else
            EXPECT_TRUE (coloursMatch (top, track, 4)) << "bare track at the top";

        EXPECT_TRUE (image.getPixelAt (50, 50).isTransparent());
        EXPECT_TRUE (image.getPixelAt (50, 91).isTransparent()) << "the arc is open at the bottom";
    }

    // Too small for a positive radius: only the pointer dot, at the centre.
    const auto tiny = draw (17, 0.5f);
    int painted = 0;

    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x)
            painted += tiny.getPixelAt (x, y).isTransparent() ? 0 : 1;

    EXPECT_TRUE (coloursMatch (tiny.getPixelAt (8, 8), colours::text));
    EXPECT_LE (painted, 9 * 9);
}
} // namespace
