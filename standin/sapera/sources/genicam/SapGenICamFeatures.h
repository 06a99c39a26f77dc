// SapGenICamFeatures: a GenICam camera's features by name, through its node map (Aravis 0.8).
#pragma once

#include <arv.h>

#include <string>

// Every feature of a camera, as its node map (the camera's GenICam description) has it: written
// from text with the node's own type, read as text, described, and saved as camera-file lines.
// The types and the text they take:
//   Integer (also IntReg, MaskedIntReg, IntConverter, IntSwissKnife, StructEntry): decimal, or
//     hexadecimal after 0x; within the node's minimum and maximum, on its increment.
//   Float (also FloatReg, Converter, SwissKnife): a decimal number within its minimum and maximum.
//   Enumeration: the name of one of its available entries ("Continuous").
//   Boolean: true or false (1 or 0).
//   String, StringReg: the text as given.
//   Command: "execute" runs it (UserSetLoad, TriggerSoftware).
// A feature the node map does not have, one that is not available or not writable now (its access
// as the camera reports it at this moment), and a value outside the node's bounds are refused with
// the reason, as is every value the camera refuses (the camera's own words).
//
// Threads: none of its own. Aravis's node map is not safe for concurrent use: the caller
// serialises every call on one device (SapGenICamSource holds its m_CameraMutex).
class SapGenICamFeatures {
public:
    SapGenICamFeatures() = delete;

    // Writes the feature name from value: true, or false with the reason ("GainRaw takes 0 to 10,
    // not 99"). May throw std::bad_alloc.
    static bool Write(ArvDevice* device, const std::string& name, const std::string& value, std::string& reason);

    // The feature's current value as Write takes it: true, or false with the reason (no such
    // feature, not readable). May throw std::bad_alloc.
    static bool Read(ArvDevice* device, const std::string& name, std::string& value, std::string& reason);

    // One line per feature whose name contains pattern (any case; an empty pattern: all), in the
    // order of the node map's categories (Root's first, then any other category, then the features
    // no category lists), each under the name of its category:
    //   "  Width  Integer  RW  640  (16 to 2048, increment 16)"
    //   "  PixelFormat  Enumeration  RW  Mono8  {Mono8, Mono16, RGB8}"
    //   "  TriggerSoftware  Command  WO"
    // Access is RO, WO, RW, or NA (not available now) and NI (not implemented). May throw
    // std::bad_alloc.
    static std::string Describe(ArvDevice* device, const std::string& pattern);

    // "feature.NAME = VALUE" lines of the camera's current value of every feature that can be read
    // and written now, in an order in which writing them back restores the camera: selectors
    // first (a selector the node map declares with each of its values in turn, followed by what
    // it selects, and at last its current value again; then any other *Selector), then the
    // switches that decide whether other features may be written (*Auto, *Enable, *Mode), then
    // what bounds the region (binning, decimation, the pixel format), then the region: its offsets
    // set to 0 so that any size fits, its size, its offsets; then the rest in the node map's
    // order. Left out are commands, what cannot be read and written now, and the transport
    // layer's own features (the TransportLayerControl category, Gev*, TL*), which Aravis sets as it
    // connects. A value a camera file cannot hold (a string with a line end, a '#' or spaces at
    // its ends) is left out with a comment saying so. May throw std::bad_alloc.
    static std::string Save(ArvDevice* device);
};
