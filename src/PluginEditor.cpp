#include "PluginEditor.h"

QuilloryEditor::QuilloryEditor (QuilloryProcessor& p) : juce::AudioProcessorEditor (p), processorRef (p)
{
    setSize (440, 252);
}

void QuilloryEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1B1B1B));
}
