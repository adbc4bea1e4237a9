#pragma once

#include "PluginProcessor.h"
#include "X11Focus.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

//==============================================================================
/** The window's palette. Namespace-scope constants have internal linkage, so each
    source file that includes this header gets its own copy, set when the module loads.
*/
namespace colours
{
const juce::Colour bg { 0xFF1B1B1B };
const juce::Colour card { 0xFF252525 };
const juce::Colour line { 0x14F9F0CB }; // the text colour at alpha 0x14
const juce::Colour text { 0xFFF9F0CB };
const juce::Colour muted { 0xFFC7B596 };
const juce::Colour accent { 0xFFAB8EE2 };
const juce::Colour logoFrom { 0xFF8668C9 };
const juce::Colour logoTo { 0xFFA375CF };
const juce::Colour green { 0xFF4CD07D };
const juce::Colour amber { 0xFFE5A83B };
const juce::Colour red { 0xFFFF453A };
} // namespace colours

//==============================================================================
/** Turning embedded font files into typefaces and fonts, with a fallback to the default
    sans-serif font when a face cannot be read. Message thread, or any thread before
    the first window opens.
*/
namespace typefaces
{
/** A typeface read from the bytes of a TrueType or OpenType file, or null when the
    bytes are missing, empty or not a font that the platform can read. The bytes are
    copied, so the caller may free them afterwards.
*/
juce::Typeface::Ptr fromFontData (const void* data, size_t numBytes);

/** A font of the given height made from the typeface. A null typeface gives the
    default sans-serif font instead (bold when semiBold is set), never a font built
    on a missing face.
*/
juce::Font makeFont (juce::Typeface::Ptr typeface, float height, bool semiBold);
} // namespace typefaces

//==============================================================================
/** The window's look: the palette on the framework's components, a pill-shaped
    button, a thin arc knob with a gradient, and the Manrope faces.
*/
class QuilloryLook final : public juce::LookAndFeel_V4
{
public:
    QuilloryLook();
    ~QuilloryLook() override;

    void drawButtonBackground (juce::Graphics& g,
                               juce::Button& button,
                               const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted,
                               bool shouldDrawButtonAsDown) override;

    juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;
    juce::Font getLabelFont (juce::Label& label) override;

    void drawRotarySlider (juce::Graphics& g,
                           int x,
                           int y,
                           int width,
                           int height,
                           float sliderPosProportional,
                           float rotaryStartAngle,
                           float rotaryEndAngle,
                           juce::Slider& slider) override;

    /** Manrope Regular at the given height in pixels. The faces are read once per
        process, on the first call of either function.
    */
    static juce::Font regular (float height);
    /** Manrope SemiBold at the given height in pixels. */
    static juce::Font semiBold (float height);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuilloryLook)
};

//==============================================================================
/** The plug-in's window: header, status card and send meter on the left, the send
    knob and the mute button on the right. Lives on the message thread; the host
    creates it through QuilloryProcessor::createEditor and may close it at any time.
*/
class QuilloryEditor final : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit QuilloryEditor (QuilloryProcessor& p);
    ~QuilloryEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Message thread: one step of the meter ballistics for what the send path summed
        since the previous step (both channels counted) and the time of the step on the
        high-resolution millisecond counter. A step without samples within 100 ms of one
        with samples changes nothing: a host's blocks may come further apart than the
        steps. The timer calls this with the accumulators it has just taken; tests call
        it with chosen figures and times.
    */
    void updateMeter (float sumSquares, int numSamples, float peak, double nowMs) noexcept;

    float getLevelDb() const noexcept { return levelDb; }
    float getPeakDb() const noexcept { return peakDb; }

    juce::Rectangle<int> getHeaderArea() const noexcept { return headerArea; }
    juce::Rectangle<int> getCardArea() const noexcept { return cardArea; }
    juce::Rectangle<int> getMeterArea() const noexcept { return meterArea; }

    /** Drops the icon, as when the embedded logo cannot be read, and lays out again. */
    void removeIcon();

private:
    void timerCallback() override;

    // The order matters for destruction: the look outlives the controls that draw with
    // it, and the attachments go before the controls that they listen to.
    QuilloryLook look;
    QuilloryProcessor& processorRef;
    std::unique_ptr<juce::Drawable> icon;
    juce::Slider sendKnob;
    juce::TextButton muteButton { "Mute send" };
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> sendAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> muteAttachment;
    // Gives the host back its keyboard after each click (X11 only).
    X11FocusKeeper focusKeeper { *this };

    float levelDb = -60.0f;
    float peakDb = -60.0f;
    double peakTimeMs = 0.0;
    // The last step that had samples; a negative time before the first.
    double lastSamplesMs = -1.0;

    juce::Rectangle<int> headerArea;
    juce::Rectangle<int> cardArea;
    juce::Rectangle<int> meterArea;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuilloryEditor)
};
