#include "PluginEditor.h"

#include "BinaryData.h"

#include <cmath>

#if JUCE_LINUX || JUCE_BSD
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

//==============================================================================
namespace typefaces
{
namespace
{
#if JUCE_LINUX || JUCE_BSD
// The framework's FreeType typeface uses the face without checking that FreeType could
// read it, so empty or unreadable bytes would crash there. Opening the face here first
// keeps such bytes away from it.
bool freeTypeCanRead (const void* data, size_t numBytes)
{
    FT_Library library = nullptr;

    if (FT_Init_FreeType (&library) != 0)
        return false;

    FT_Face face = nullptr;
    const auto ok = FT_New_Memory_Face (library,
                                        static_cast<const FT_Byte*> (data),
                                        static_cast<FT_Long> (numBytes),
                                        0,
                                        &face)
                    == 0;

    if (face != nullptr)
        FT_Done_Face (face);

    FT_Done_FreeType (library);
    return ok;
}
#endif
} // namespace

juce::Typeface::Ptr fromFontData (const void* data, size_t numBytes)
{
    if (data == nullptr || numBytes == 0)
        return {};

#if JUCE_LINUX || JUCE_BSD
    if (! freeTypeCanRead (data, numBytes))
        return {};
#endif

    return juce::Typeface::createSystemTypefaceFor (data, numBytes);
}

juce::Font makeFont (juce::Typeface::Ptr typeface, float height, bool semiBold)
{
    if (typeface == nullptr)
        return juce::Font (height, semiBold ? juce::Font::bold : juce::Font::plain);

    return juce::Font (typeface).withHeight (height);
}
} // namespace typefaces

//==============================================================================
namespace
{
// The two embedded faces, read once per process and shared by every window of every
// instance. Both are read on the first call, the regular one first, whichever is asked
// for; the statics' thread-safe initialisation covers a first call from any thread.
juce::Typeface::Ptr manrope (bool wantSemiBold)
{
    static juce::Typeface::Ptr regular =
        typefaces::fromFontData (BinaryData::ManropeRegular_ttf, static_cast<size_t> (BinaryData::ManropeRegular_ttfSize));
    static juce::Typeface::Ptr semiBold =
        typefaces::fromFontData (BinaryData::ManropeSemiBold_ttf, static_cast<size_t> (BinaryData::ManropeSemiBold_ttfSize));

    return wantSemiBold ? semiBold : regular;
}

juce::String quoted (const juce::String& songName)
{
    return juce::String (juce::CharPointer_UTF8 ("Live in \xe2\x80\x9c")) + songName
           + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9d"));
}
} // namespace

//==============================================================================
QuilloryLook::QuilloryLook()
{
    // Everything drawn through this look without a font of its own (tooltips, menus)
    // uses the regular face; without it the framework's default face stays.
    if (auto face = manrope (false))
        setDefaultSansSerifTypeface (face);

    setColour (juce::Slider::textBoxTextColourId, colours::text);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::TextButton::buttonColourId, colours::card);
    setColour (juce::TextButton::buttonOnColourId, colours::red);
    setColour (juce::TextButton::textColourOffId, colours::text);
    setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    setColour (juce::TooltipWindow::backgroundColourId, colours::card);
    setColour (juce::TooltipWindow::textColourId, colours::text);
}

QuilloryLook::~QuilloryLook() = default;

juce::Font QuilloryLook::regular (float height)
{
    return typefaces::makeFont (manrope (false), height, false);
}

juce::Font QuilloryLook::semiBold (float height)
{
    return typefaces::makeFont (manrope (true), height, true);
}

void QuilloryLook::drawButtonBackground (juce::Graphics& g,
                                         juce::Button& button,
                                         const juce::Colour& backgroundColour,
                                         bool shouldDrawButtonAsHighlighted,
                                         bool shouldDrawButtonAsDown)
{
    const auto bounds = button.getLocalBounds().toFloat().reduced (0.5f);
    const auto cornerSize = bounds.getHeight() / 2.0f;

    // A button that is on is red whatever colour the caller asks for.
    auto colour = button.getToggleState() ? colours::red : backgroundColour;

    if (shouldDrawButtonAsDown)
        colour = colour.brighter (0.15f);
    else if (shouldDrawButtonAsHighlighted)
        colour = colour.brighter (0.08f);

    g.setColour (colour);
    g.fillRoundedRectangle (bounds, cornerSize);

    if (! button.getToggleState())
    {
        g.setColour (colours::line);
        g.drawRoundedRectangle (bounds, cornerSize, 1.0f);
    }
}

juce::Font QuilloryLook::getTextButtonFont (juce::TextButton&, int)
{
    return semiBold (13.0f);
}

juce::Font QuilloryLook::getLabelFont (juce::Label&)
{
    return regular (12.0f);
}

void QuilloryLook::drawRotarySlider (juce::Graphics& g,
                                     int x,
                                     int y,
                                     int width,
                                     int height,
                                     float sliderPosProportional,
                                     float rotaryStartAngle,
                                     float rotaryEndAngle,
                                     juce::Slider&)
{
    const auto bounds = juce::Rectangle<int> (x, y, width, height).toFloat().reduced (6.0f);
    // With the 5-pixel stroke the arcs touch the reduced bounds exactly.
    const auto radius = juce::jmin (bounds.getWidth(), bounds.getHeight()) / 2.0f - 2.5f;
    const auto centre = bounds.getCentre();
    const auto angle = rotaryStartAngle + sliderPosProportional * (rotaryEndAngle - rotaryStartAngle);

    // A knob too small for a positive radius shows only its pointer.
    if (radius > 0.0f)
    {
        const juce::PathStrokeType stroke (5.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

        juce::Path track;
        track.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
        g.setColour (colours::line.withAlpha (0.25f));
        g.strokePath (track, stroke);

        juce::Path value;
        value.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, rotaryStartAngle, angle, true);
        g.setGradientFill (juce::ColourGradient (colours::logoFrom, bounds.getBottomLeft(), colours::accent, bounds.getTopRight(), false));
        g.strokePath (value, stroke);
    }

    const auto pointX = centre.x + radius * std::sin (angle);
    const auto pointY = centre.y - radius * std::cos (angle);
    g.setColour (colours::text);
    g.fillEllipse (pointX - 3.5f, pointY - 3.5f, 7.0f, 7.0f);
}

//==============================================================================
QuilloryEditor::QuilloryEditor (QuilloryProcessor& p)
    : juce::AudioProcessorEditor (p)
    , processorRef (p)
{
    setLookAndFeel (&look);

    icon = juce::Drawable::createFromImageData (BinaryData::quilloryicon_svg, static_cast<size_t> (BinaryData::quilloryicon_svgSize));

    // The logo's shapes carry no fill of their own, so they come out black.
    if (icon != nullptr)
        icon->replaceColour (juce::Colours::black, colours::accent);

    sendKnob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    sendKnob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 64, 18);
    sendKnob.setTextValueSuffix (" dB");
    sendKnob.setTooltip ("How loud your DAW is in the session (your own output isn't changed)");
    addAndMakeVisible (sendKnob);

    sendAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processorRef.parameters, "sendGain", sendKnob);

    muteButton.setClickingTogglesState (true);
    addAndMakeVisible (muteButton);

    muteAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (processorRef.parameters, "sendMute", muteButton);

    // The knob built its value box before it had a parent, with the default look's
    // colours; passing the look down again gives the box this look's colours.
    sendLookAndFeelChange();

    setSize (440, 252);
    startTimerHz (30);
}

QuilloryEditor::~QuilloryEditor()
{
    stopTimer();
    setLookAndFeel (nullptr);
}

void QuilloryEditor::removeIcon()
{
    icon.reset();
    resized();
    repaint();
}

//==============================================================================
void QuilloryEditor::resized()
{
    auto area = getLocalBounds().reduced (18);

    headerArea = area.removeFromTop (40);
    area.removeFromTop (14);

    auto column = area.removeFromRight (100);
    sendKnob.setBounds (column.removeFromTop (104));
    column.removeFromTop (8);
    muteButton.setBounds (column.removeFromTop (30).reduced (2, 0));

    area.removeFromRight (14);
    cardArea = area.removeFromTop (84);
    area.removeFromTop (32); // the meter's caption is drawn in this gap
    meterArea = area.removeFromTop (8);
}

//==============================================================================
void QuilloryEditor::timerCallback()
{
    const auto sum = processorRef.meterSumSquares.exchange (0.0f);
    const auto n = processorRef.meterSampleCount.exchange (0);
    const auto peak = processorRef.meterPeak.exchange (0.0f);

    updateMeter (sum, n, peak, juce::Time::getMillisecondCounterHiRes());

    // The only notification the window gets: this also brings the status card up to date.
    repaint();
}

void QuilloryEditor::updateMeter (float sumSquares, int numSamples, float peak, double nowMs) noexcept
{
    constexpr float floorDb = -60.0f;
    constexpr float tickSeconds = 1.0f / 30.0f;
    constexpr float riseSeconds = 0.04f;
    constexpr float fallSeconds = 0.35f;
    constexpr double holdMs = 1000.0;
    constexpr float peakFallDbPerTick = 0.6f;
    constexpr double gapBetweenBlocksMs = 100.0;

    // Blocks of 2048 frames at 48 kHz come every 43 ms, so ticks without samples are routine
    // while the send runs; only a longer gap means the audio has stopped coming.
    if (numSamples >= 1)
        lastSamplesMs = nowMs;
    else if (lastSamplesMs >= 0.0 && nowMs - lastSamplesMs <= gapBetweenBlocksMs)
        return;

    auto rmsDb = floorDb;

    if (numSamples >= 1)
    {
        // Scaled by the square root of 2 so that a full-scale sine reads 0 dB.
        const auto rms = std::sqrt (sumSquares / static_cast<float> (numSamples)) * 1.4142135f;

        if (rms > 0.0f)
            rmsDb = juce::jmax (20.0f * std::log10 (rms), floorDb);
    }

    const auto tickPeakDb = peak > 0.0f ? juce::jmax (20.0f * std::log10 (peak), floorDb) : floorDb;

    const auto k = rmsDb > levelDb ? -tickSeconds / riseSeconds : -tickSeconds / fallSeconds;
    levelDb += (1.0f - std::exp (k)) * (rmsDb - levelDb);

    if (tickPeakDb >= peakDb)
    {
        peakDb = tickPeakDb;
        peakTimeMs = nowMs;
    }
    else if (nowMs - peakTimeMs > holdMs)
    {
        // The hold's start is left alone, so the marker keeps falling every tick.
        peakDb = juce::jmax (peakDb - peakFallDbPerTick, tickPeakDb);
    }
}

//==============================================================================
void QuilloryEditor::paint (juce::Graphics& g)
{
    g.fillAll (colours::bg);

    // Header: icon, title, subtitle.
    {
        auto header = headerArea;

        if (icon != nullptr)
            icon->drawWithin (g, header.removeFromLeft (30).toFloat(), juce::RectanglePlacement::centred, 1.0f);

        header.removeFromLeft (10);

        g.setColour (colours::text);
        g.setFont (QuilloryLook::semiBold (18.0f));
        g.drawText ("Quillory Voreziv", header.removeFromTop (24).toFloat(), juce::Justification::centredLeft, true);

        g.setColour (colours::muted);
        g.setFont (QuilloryLook::regular (12.0f));
        g.drawText ("Your DAW, live in a song session", header.toFloat(), juce::Justification::centredLeft, true);
    }

    // Status card.
    g.setColour (colours::card);
    g.fillRoundedRectangle (cardArea.toFloat(), 16.0f);
    g.setColour (colours::line);
    g.drawRoundedRectangle (cardArea.toFloat().reduced (0.5f), 16.0f, 1.0f);

    {
        // Read separately and without a lock: a paint may mix two moments, the next
        // tick shows the settled state.
        const auto status = processorRef.bridge.linkStatus.load();
        const auto sharing = processorRef.bridge.sharing.load();

        juce::Colour dotColour;
        juce::String headline, body;

        if (status == LinkStatus::noPort)
        {
            dotColour = colours::red;
            headline = "Can't open its connection";
            body = "Ports 47231-47235 are taken (another copy of this plugin, or another app).";
        }
        else if (status == LinkStatus::connected && sharing)
        {
            juce::String song;

            {
                // Held only for the copy; the server thread assigns under the same lock.
                const juce::ScopedLock sl (processorRef.bridge.songLock);
                song = processorRef.bridge.songName;
            }

            dotColour = colours::green;
            headline = song.isNotEmpty() ? quoted (song) : juce::String ("Live in your session");
            body = "Co-writers hear your DAW.";
        }
        else if (status == LinkStatus::connected)
        {
            dotColour = colours::accent;
            headline = "Connected to Quillory";
            body = "In the session, choose Share audio > Your DAW.";
        }
        else
        {
            dotColour = colours::muted;
            headline = "Waiting for Quillory";
            body = "Open your song in Chrome and start or join its session. It shares by itself once you've chosen it there.";
        }

        auto inner = cardArea.reduced (16, 12);
        auto row = inner.removeFromTop (22);

        g.setColour (dotColour);
        g.fillEllipse (row.removeFromLeft (10).withSizeKeepingCentre (10, 10).toFloat());
        row.removeFromLeft (8);

        g.setColour (colours::text);
        g.setFont (QuilloryLook::semiBold (14.0f));
        g.drawText (headline, row.toFloat(), juce::Justification::centredLeft, true);

        inner.removeFromTop (2);
        g.setColour (colours::muted);
        g.setFont (QuilloryLook::regular (12.0f));
        g.drawFittedText (body, inner, juce::Justification::topLeft, 2);
    }

    // Send meter.
    {
        const auto x = static_cast<float> (meterArea.getX());
        const auto y = static_cast<float> (meterArea.getY());
        const auto w = static_cast<float> (meterArea.getWidth());
        const auto h = static_cast<float> (meterArea.getHeight());

        g.setColour (colours::muted);
        g.setFont (QuilloryLook::regular (11.0f));
        g.drawText ("Send", juce::Rectangle<float> (x, y - 17.0f, w, 14.0f), juce::Justification::centredLeft, true);

        g.setColour (colours::card);
        g.fillRoundedRectangle (meterArea.toFloat(), 4.0f);

        const auto barColour = peakDb >= 0.0f ? colours::red : (levelDb > -3.0f ? colours::amber : colours::green);
        const auto fraction = juce::jlimit (0.0f, 1.0f, (levelDb + 60.0f) / 60.0f);
        g.setColour (barColour);
        g.fillRoundedRectangle (juce::Rectangle<float> (x, y, fraction * w, h), 4.0f);

        if (peakDb > -59.0f)
        {
            const auto peakFraction = juce::jlimit (0.0f, 1.0f, (peakDb + 60.0f) / 60.0f);
            g.setColour (colours::text.withAlpha (0.7f));
            g.fillRect (juce::Rectangle<float> (x + peakFraction * w - 1.0f, y, 2.0f, h));
        }
    }
}
