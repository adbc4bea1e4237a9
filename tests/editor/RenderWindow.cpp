// Renders the plug-in's window in each state of the link to PNG files, for the README:
//
//     quillory_render_window <output folder> [scale]
//
// writes window-waiting.png, window-connected.png, window-live.png and window-noport.png
// (scale 2 by default, so the pictures stay sharp on high-density screens). No display
// is needed: the window is painted into an image.

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <iostream>

namespace
{
struct WindowState
{
    const char* fileName;
    LinkStatus status;
    bool sharing;
    const char* song;
    float levelDb; // a steady sine at this level feeds the meter; below -60 is silence
    float peakDb;
};

// The bridge only accumulates meter figures while a page is connected.
const WindowState states[] {
    { "window-waiting.png", LinkStatus::listening, false, "", -100.0f, -100.0f },
    { "window-connected.png", LinkStatus::connected, false, "", -18.0f, -11.0f },
    { "window-live.png", LinkStatus::connected, true, "Summer Rain", -14.0f, -6.0f },
    { "window-noport.png", LinkStatus::noPort, false, "", -100.0f, -100.0f },
};

bool render (QuilloryProcessor& processor, const WindowState& state, const juce::File& folder, float scale)
{
    processor.bridge.linkStatus = state.status;
    processor.bridge.sharing = state.sharing;

    {
        const juce::ScopedLock sl (processor.bridge.songLock);
        processor.bridge.songName = juce::String::fromUTF8 (state.song);
    }

    QuilloryEditor editor (processor);

    const auto peak = state.peakDb < -60.0f ? 0.0f : std::pow (10.0f, state.peakDb / 20.0f);
    const auto rms = state.levelDb < -60.0f ? 0.0f : std::pow (10.0f, state.levelDb / 20.0f) / std::sqrt (2.0f);

    // A second of steady signal at the timer's rate, so the level has settled.
    for (int tick = 0; tick < 30; ++tick)
        editor.updateMeter (rms * rms * 2048.0f, 2048, peak, tick * 33.0);

    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, scale);
    const auto file = folder.getChildFile (state.fileName);
    file.deleteFile();

    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;

    if (! out.openedOk() || ! png.writeImageToStream (image, out))
    {
        std::cerr << "cannot write " << file.getFullPathName() << "\n";
        return false;
    }

    std::cout << file.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight() << ")\n";
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: quillory_render_window <output folder> [scale]\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    const auto scale = argc > 2 ? juce::jlimit (0.5f, 4.0f, (float) std::atof (argv[2])) : 2.0f;

    if (! folder.createDirectory())
    {
        std::cerr << "cannot create " << folder.getFullPathName() << "\n";
        return 1;
    }

    bool ok = true;

    {
        QuilloryProcessor processor;

        // Let the server thread publish its own state first, so it cannot overwrite ours.
        for (int i = 0; i < 1000 && processor.bridge.linkStatus.load() == LinkStatus::idle; ++i)
            juce::Thread::sleep (2);

        for (const auto& state : states)
            ok = render (processor, state, folder, scale) && ok;
    }

    return ok ? 0 : 1;
}
