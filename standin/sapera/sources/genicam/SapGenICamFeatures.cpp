// A GenICam camera's features by name: written, read, described and saved through its node map.
#include "SapGenICamFeatures.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "SapConfigFile.h"
#include "SapGenICamGlib.h"

namespace {

// How a node's value is read and written, by the element that declares it.
enum class Kind { kNone, kCategory, kCommand, kBoolean, kEnumeration, kFloat, kInteger, kString };

// Pairs the name of an XML element with the kind of access its node gets.
struct KindName {
    const char* m_pszElement;
    Kind m_eKind;
};

// Several elements share a kind because they are used through the same interface: IntReg,
// MaskedIntReg and IntSwissKnife are all read and written as integers. An element without a row
// here becomes kNone and is not treated as a feature.
const KindName kKinds[] = {
    {"Category", Kind::kCategory},       {"Command", Kind::kCommand},      {"Boolean", Kind::kBoolean},
    {"Enumeration", Kind::kEnumeration}, {"Float", Kind::kFloat},          {"FloatReg", Kind::kFloat},
    {"Converter", Kind::kFloat},         {"SwissKnife", Kind::kFloat},     {"Integer", Kind::kInteger},
    {"IntReg", Kind::kInteger},          {"MaskedIntReg", Kind::kInteger}, {"IntConverter", Kind::kInteger},
    {"IntSwissKnife", Kind::kInteger},   {"StructEntry", Kind::kInteger},  {"String", Kind::kString},
    {"StringReg", Kind::kString},
};

// The elements that are features in their own right even where no category lists them; the other
// kinds (registers, converters, formulas) are what such features are built of.
const char* const kStandalone[] = {"Command", "Boolean", "Enumeration", "Float", "Integer", "String", "StringReg"};

// A feature of the node map, with what is known of it without reading the camera.
struct Feature {
    // Borrowed from the device's node map, with no reference taken, so a Feature must not outlive
    // that map.
    ArvGcFeatureNode* m_pNode = nullptr;
    std::string m_strName;
    // Points at the element name Aravis holds; it is not a copy.
    const char* m_pszElement = "";
    Kind m_eKind = Kind::kNone;
};

Kind KindOf(const char* element)
{
    for (const KindName& kind : kKinds) {
        if (std::strcmp(kind.m_pszElement, element) == 0) {
            return kind.m_eKind;
        }
    }
    return Kind::kNone;
}

// Fills feature from a node and tells whether it can be used. A null node gives false, so the
// result of a name lookup can be passed in unchecked. Fields may already be filled when the result
// is false, so callers must go by the return value.
bool MakeFeature(ArvGcNode* node, Feature& feature)
{
    if (node == nullptr || !ARV_IS_GC_FEATURE_NODE(node)) {
        return false;
    }
    feature.m_pNode = ARV_GC_FEATURE_NODE(node);
    const char* name = arv_gc_feature_node_get_name(feature.m_pNode);
    feature.m_strName = name != nullptr ? name : "";
    const char* element = arv_dom_node_get_node_name(ARV_DOM_NODE(node));
    feature.m_pszElement = element != nullptr ? element : "";
    feature.m_eKind = KindOf(feature.m_pszElement);
    // The interfaces a kind is used through, checked, so that an unexpected node is left alone.
    switch (feature.m_eKind) {
        case Kind::kCategory:
            return ARV_IS_GC_CATEGORY(node);
        case Kind::kCommand:
            return ARV_IS_GC_COMMAND(node);
        case Kind::kBoolean:
            return ARV_IS_GC_BOOLEAN(node);
        case Kind::kEnumeration:
            return ARV_IS_GC_ENUMERATION(node);
        case Kind::kFloat:
            return ARV_IS_GC_FLOAT(node);
        case Kind::kInteger:
            return ARV_IS_GC_INTEGER(node);
        case Kind::kString:
            return ARV_IS_GC_STRING(node);
        case Kind::kNone:
            break;
    }
    // Reached for kNone: the node is a feature node, but of an element that kKinds does not list.
    return false;
}

bool FindFeature(ArvDevice* device, const std::string& name, Feature& feature, std::string& reason)
{
    ArvGc* genicam = arv_device_get_genicam(device);
    ArvGcNode* node = genicam != nullptr ? arv_gc_get_node(genicam, name.c_str()) : nullptr;
    // A category is reported as missing because it groups features and has no value to read or
    // write.
    if (!MakeFeature(node, feature) || feature.m_eKind == Kind::kCategory) {
        reason = "the camera has no feature " + name;
        return false;
    }
    return true;
}

// "RO", "WO", "RW", "NA" (not available now), "NI" (not implemented).
const char* AccessOf(const Feature& feature)
{
    // Asks from the broadest question to the narrowest. A failed query counts as a no, so a
    // feature whose state cannot be determined is left alone.
    CArvError error;
    if (!arv_gc_feature_node_is_implemented(feature.m_pNode, error.Out()) || error) {
        return "NI";
    }
    if (!arv_gc_feature_node_is_available(feature.m_pNode, error.Out()) || error) {
        return "NA";
    }
    switch (arv_gc_feature_node_get_actual_access_mode(feature.m_pNode)) {
        case ARV_GC_ACCESS_MODE_RO:
            return "RO";
        case ARV_GC_ACCESS_MODE_WO:
            return "WO";
        case ARV_GC_ACCESS_MODE_RW:
            return "RW";
        case ARV_GC_ACCESS_MODE_UNDEFINED:
            break;
    }
    // An undefined mode is treated as read-write, so the access is tried and the camera's own
    // error tells if it was wrong.
    return "RW";
}

bool Readable(const char* access) { return std::strcmp(access, "RO") == 0 || std::strcmp(access, "RW") == 0; }

// A float as the shortest text that reads back as the same number, without an exponent where that
// stays short (10000000 rather than 1e+07).
std::string FloatText(double value)
{
    // Large enough for any double in fixed notation: 1e300 alone takes 301 digits, and the
    // smallest values take a little over 320 characters.
    char text[400];
    std::to_chars_result written = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed);
    // Beyond 24 characters the general form is used instead. 10000000 takes 8 and stays as it is,
    // while 1e30 would take 31 and becomes "1e+30".
    if (written.ec != std::errc() || written.ptr - text > 24) {
        written = std::to_chars(text, text + sizeof(text), value);
    }
    return std::string(text, written.ptr);
}

// The available entries of an enumeration, by name.
std::vector<std::string> AvailableEntries(ArvGcEnumeration* enumeration)
{
    guint count = 0;
    CArvError error;
    const char** values = arv_gc_enumeration_dup_available_string_values(enumeration, &count, error.Out());
    return TakeArvStrings(values, count);
}

// Decimal with an optional '-', or hexadecimal after 0x.
bool ParseInteger(const std::string& text, long long& value)
{
    // The size test sends a bare "0x" to the decimal parser. A sign is not accepted before
    // hexadecimal digits, since "-0x10" does not start with '0'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        unsigned long long parsed = 0;
        const char* end = text.data() + text.size();
        const std::from_chars_result read = std::from_chars(text.data() + 2, end, parsed, 16);
        // Refuses trailing characters, as in "0x1G", and values above 0x7FFFFFFFFFFFFFFF, which
        // would turn negative in the conversion below.
        if (read.ec != std::errc() || read.ptr != end ||
            parsed > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return false;
        }
        value = static_cast<long long>(parsed);
        return true;
    }
    return SapConfigFile::ParseInt(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(),
                                   value);
}

// Checks the access, then parses the text by the feature's kind, compares it with what the camera
// offers at this moment, and writes it. The local checks exist for their messages, which name the
// accepted values; errors from Aravis calls are gathered in one place at the end.
bool WriteFeature(const Feature& feature, const std::string& value, std::string& reason)
{
    const std::string& name = feature.m_strName;
    // Asked anew for each write, because writing one feature can change the access of another.
    const char* access = AccessOf(feature);
    if (std::strcmp(access, "NI") == 0 || std::strcmp(access, "NA") == 0) {
        reason = name + " is not available now";
        return false;
    }
    if (std::strcmp(access, "RO") == 0) {
        reason = name + " is read-only now";
        return false;
    }
    CArvError error;
    switch (feature.m_eKind) {
        case Kind::kCommand:
            if (value != "execute") {
                reason = name + " is a command: its value is execute";
                return false;
            }
            arv_gc_command_execute(ARV_GC_COMMAND(feature.m_pNode), error.Out());
            break;
        case Kind::kBoolean: {
            // Anything other than these four spellings is refused, so "True" or "on" does not
            // silently mean false.
            const bool on = value == "true" || value == "1";
            if (!on && value != "false" && value != "0") {
                reason = name + " is a boolean: true or false, not " + value;
                return false;
            }
            arv_gc_boolean_set_value(ARV_GC_BOOLEAN(feature.m_pNode), on ? TRUE : FALSE, error.Out());
            break;
        }
        case Kind::kEnumeration: {
            ArvGcEnumeration* enumeration = ARV_GC_ENUMERATION(feature.m_pNode);
            const std::vector<std::string> entries = AvailableEntries(enumeration);
            // The match is exact, and the offered entries can change with other settings, so they
            // are fetched for each write.
            if (std::find(entries.begin(), entries.end(), value) == entries.end()) {
                reason = name + " has no entry " + value + " now (it offers " + JoinNames(entries) + ")";
                return false;
            }
            arv_gc_enumeration_set_string_value(enumeration, value.c_str(), error.Out());
            break;
        }
        case Kind::kFloat: {
            ArvGcFloat* number = ARV_GC_FLOAT(feature.m_pNode);
            double parsed = 0.0;
            if (!SapConfigFile::ParseDouble(value, parsed)) {
                reason = name + " is a float: a number, not " + value;
                return false;
            }
            const double low = arv_gc_float_get_min(number, error.Out());
            // Once a query has failed, the later calls and the range check are skipped, and the
            // error is reported after the switch.
            const double high = error ? 0.0 : arv_gc_float_get_max(number, error.Out());
            if (!error && (parsed < low || parsed > high)) {
                reason = name + " takes " + FloatText(low) + " to " + FloatText(high) + ", not " + value;
                return false;
            }
            if (!error) {
                arv_gc_float_set_value(number, parsed, error.Out());
            }
            break;
        }
        case Kind::kInteger: {
            ArvGcInteger* number = ARV_GC_INTEGER(feature.m_pNode);
            long long parsed = 0;
            if (!ParseInteger(value, parsed)) {
                reason = name + " is an integer: decimal digits or 0x and hexadecimal ones, not " + value;
                return false;
            }
            const gint64 low = arv_gc_integer_get_min(number, error.Out());
            const gint64 high = error ? 0 : arv_gc_integer_get_max(number, error.Out());
            // The fallback of 1 only fills the variable after a failed query; the step test below
            // is skipped in that case.
            const gint64 step = error ? 1 : arv_gc_integer_get_inc(number, error.Out());
            if (!error && (parsed < low || parsed > high)) {
                reason = name + " takes " + std::to_string(low) + " to " + std::to_string(high) + ", not " + value;
                return false;
            }
            // Steps count from the minimum, not from zero. With a minimum of 16 and a step of 8,
            // 32 passes because 16 % 8 is 0, and 30 is refused because 14 % 8 is 6.
            if (!error && step > 1 && (parsed - low) % step != 0) {
                reason = name + " takes " + std::to_string(low) + " to " + std::to_string(high) + " in steps of " +
                         std::to_string(step) + ", not " + value;
                return false;
            }
            if (!error) {
                arv_gc_integer_set_value(number, parsed, error.Out());
            }
            break;
        }
        case Kind::kString:
            // Strings get no check of their own here; a refusal comes back through error.
            arv_gc_string_set_value(ARV_GC_STRING(feature.m_pNode), value.c_str(), error.Out());
            break;
        case Kind::kCategory:
        case Kind::kNone:
            reason = "the camera has no feature " + name;
            return false;
    }
    // Common end of all kinds that reached the camera, whether a range query or the write itself
    // failed.
    if (error) {
        reason = name + " = " + value + " refused by the camera: " + error.Message();
        return false;
    }
    return true;
}

// The counterpart of WriteFeature, giving text that WriteFeature can parse again for the same
// kind. value may have been overwritten even when the result is false, so it counts only on true.
bool ReadFeature(const Feature& feature, std::string& value, std::string& reason)
{
    // Covers write-only features as well as those that are unavailable or not implemented.
    if (!Readable(AccessOf(feature))) {
        reason = feature.m_strName + " cannot be read now";
        return false;
    }
    CArvError error;
    switch (feature.m_eKind) {
        case Kind::kBoolean:
            value = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(feature.m_pNode), error.Out()) ? "true" : "false";
            break;
        case Kind::kEnumeration: {
            const char* entry = arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(feature.m_pNode), error.Out());
            value = entry != nullptr ? entry : "";
            break;
        }
        case Kind::kFloat:
            value = FloatText(arv_gc_float_get_value(ARV_GC_FLOAT(feature.m_pNode), error.Out()));
            break;
        case Kind::kInteger:
            value = std::to_string(arv_gc_integer_get_value(ARV_GC_INTEGER(feature.m_pNode), error.Out()));
            break;
        case Kind::kString: {
            const char* text = arv_gc_string_get_value(ARV_GC_STRING(feature.m_pNode), error.Out());
            value = text != nullptr ? text : "";
            break;
        }
        case Kind::kCommand:
        case Kind::kCategory:
        case Kind::kNone:
            reason = feature.m_strName + " has no value";
            return false;
    }
    if (error) {
        reason = "the camera does not tell " + feature.m_strName + ": " + error.Message();
        return false;
    }
    return true;
}

// The features of the node map in the order Describe and Save give them, each with its category.
struct Listed {
    Feature m_Feature;
    // The path of categories without Root, such as "A/B"; empty for a feature directly under Root.
    std::string m_strCategory;
};

// Lists each feature once, under the first category that reaches it. m_Seen holds the names of
// categories and features together and is shared by the recursive descent and the final sweep. One
// object serves one Run, which moves the list out and leaves the seen names behind.
class CNodeMapWalk {
public:
    explicit CNodeMapWalk(ArvDevice* device) : m_pGenICam(arv_device_get_genicam(device)) {}

    std::vector<Listed> Run()
    {
        if (m_pGenICam == nullptr) {
            return {};
        }
        // Root goes first so that the features it reaches get their full category path before the
        // sweep over the document starts.
        Category("Root", "");
        // Categories no other category lists, then the features no category lists.
        std::vector<Feature> rest;
        // The sweep looks at the direct children of the document's top element.
        ArvDomElement* top = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(m_pGenICam));
        for (ArvDomNode* child = top != nullptr ? arv_dom_node_get_first_child(ARV_DOM_NODE(top)) : nullptr;
             child != nullptr; child = arv_dom_node_get_next_sibling(child)) {
            Feature feature;
            if (!ARV_IS_GC_NODE(child) || !MakeFeature(ARV_GC_NODE(child), feature)) {
                continue;
            }
            if (feature.m_eKind == Kind::kCategory) {
                // Does nothing for a category already reached from Root, as its name is in m_Seen.
                Category(feature.m_strName, "");
            } else if (std::find_if(std::begin(kStandalone), std::end(kStandalone), [&](const char* element) {
                           return std::strcmp(element, feature.m_pszElement) == 0;
                       }) != std::end(kStandalone)) {
                // Held back rather than listed at once, because a category further down the
                // document may still claim the feature.
                rest.push_back(feature);
            }
        }
        for (const Feature& feature : rest) {
            if (m_Seen.insert(feature.m_strName).second) {
                m_Listed.push_back({feature, "(no category)"});
            }
        }
        return std::move(m_Listed);
    }

private:
    void Category(const std::string& name, const std::string& path)
    {
        ArvGcNode* node = arv_gc_get_node(m_pGenICam, name.c_str());
        // The name is marked before the descent, so a category that contains itself, directly or
        // through others, ends the recursion instead of looping.
        if (node == nullptr || !ARV_IS_GC_CATEGORY(node) || !m_Seen.insert(name).second) {
            return;
        }
        // Root adds nothing to the path: a category A under it becomes "A", and B inside A becomes
        // "A/B".
        const std::string here = name == "Root" ? std::string() : path.empty() ? name : path + "/" + name;
        for (const GSList* item = arv_gc_category_get_features(ARV_GC_CATEGORY(node)); item != nullptr;
             item = item->next) {
            const char* child = static_cast<const char*>(item->data);
            Feature feature;
            // A category may list a name that has no usable node; such names are passed over.
            if (child == nullptr || !MakeFeature(arv_gc_get_node(m_pGenICam, child), feature)) {
                continue;
            }
            if (feature.m_eKind == Kind::kCategory) {
                // Descends on the spot, so a nested category's features come before the parent's
                // remaining ones.
                Category(feature.m_strName, here);
            } else if (m_Seen.insert(feature.m_strName).second) {
                m_Listed.push_back({feature, here});
            }
        }
    }

    ArvGc* m_pGenICam;
    std::set<std::string> m_Seen;
    std::vector<Listed> m_Listed;
};

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Range and increment of a number, entries of an enumeration; empty for the others.
std::string Details(const Feature& feature)
{
    CArvError error;
    switch (feature.m_eKind) {
        case Kind::kInteger: {
            ArvGcInteger* number = ARV_GC_INTEGER(feature.m_pNode);
            const gint64 low = arv_gc_integer_get_min(number, error.Out());
            const gint64 high = error ? 0 : arv_gc_integer_get_max(number, error.Out());
            const gint64 step = error ? 0 : arv_gc_integer_get_inc(number, error.Out());
            // A range that cannot be read completely is left out rather than shown in part.
            return error ? std::string()
                         : "(" + std::to_string(low) + " to " + std::to_string(high) + ", increment " +
                               std::to_string(step) + ")";
        }
        case Kind::kFloat: {
            ArvGcFloat* number = ARV_GC_FLOAT(feature.m_pNode);
            const double low = arv_gc_float_get_min(number, error.Out());
            const double high = error ? 0.0 : arv_gc_float_get_max(number, error.Out());
            const double step = error ? 0.0 : arv_gc_float_get_inc(number, error.Out());
            if (error) {
                return std::string();
            }
            const char* unit = arv_gc_float_get_unit(number);
            std::string text = "(" + FloatText(low) + " to " + FloatText(high);
            // Aravis gives the least normal double for a float without an increment.
            if (step > std::numeric_limits<double>::min() && step < std::numeric_limits<double>::max()) {
                text += ", increment " + FloatText(step);
            }
            if (unit != nullptr && *unit != '\0') {
                text += std::string(", ") + unit;
            }
            return text + ")";
        }
        case Kind::kEnumeration:
            return "{" + JoinNames(AvailableEntries(ARV_GC_ENUMERATION(feature.m_pNode))) + "}";
        default:
            return std::string();
    }
}

// The order in which saved features are written back: lower first.
enum Rank { kSelector, kSwitch, kRegionBound, kSize, kOffset, kOther };

bool EndsWith(const std::string& text, std::string_view end)
{
    // The size test must come first: without it the subtraction would wrap around for a text
    // shorter than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// With position 0, rfind tries only the start of the text and does not search the rest.
bool StartsWith(const std::string& text, std::string_view start) { return text.rfind(start, 0) == 0; }

// Judges by name alone, and the first match wins. "BinningSelector" is therefore a selector and
// "BinningHorizontalMode" a switch, although both start with "Binning".
Rank RankOf(const std::string& name)
{
    if (EndsWith(name, "Selector")) {
        return kSelector;
    }
    if (EndsWith(name, "Auto") || EndsWith(name, "Enable") || EndsWith(name, "Mode")) {
        return kSwitch;
    }
    if (StartsWith(name, "Binning") || StartsWith(name, "Decimation") || name == "PixelFormat") {
        return kRegionBound;
    }
    if (name == "Width" || name == "Height") {
        return kSize;
    }
    if (name == "OffsetX" || name == "OffsetY") {
        return kOffset;
    }
    return kOther;
}

bool Saved(const Listed& listed)
{
    const std::string& name = listed.m_Feature.m_strName;
    // A saved feature must be both readable, to get its value, and writable, to be set again.
    // Features whose names start with Gev or TL are left out, and so are those in a category whose
    // path has a part starting with TransportLayer, at the top or nested.
    return listed.m_Feature.m_eKind != Kind::kCommand && std::strcmp(AccessOf(listed.m_Feature), "RW") == 0 &&
           !StartsWith(name, "Gev") && !StartsWith(name, "TL") && !StartsWith(listed.m_strCategory, "TransportLayer") &&
           listed.m_strCategory.find("/TransportLayer") == std::string::npos;
}

// The line of a feature's current value, or a comment for a value a camera file cannot hold.
std::string SaveLine(const Feature& feature)
{
    std::string value;
    std::string reason;
    if (!ReadFeature(feature, value, reason)) {
        // Written as a comment, so the result still loads as a camera file and shows why the
        // feature is absent.
        return "# " + reason + "\n";
    }
    // A '#' or a line break would cut the value short in the file, and blanks at either end would
    // not be kept. An empty value fits; blanks inside a value do as well.
    const bool fits = value.find_first_of("#\r\n") == std::string::npos &&
                      (value.empty() ||
                       (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t'));
    if (!fits) {
        return "# " + feature.m_strName + " is not saved: its value cannot be written in a camera file\n";
    }
    return "feature." + feature.m_strName + " = " + value + "\n";
}

// A selector the node map declares, with each of its values in turn and what it selects, then
// its own value again.
std::string SaveSelector(const Feature& selector, std::set<std::string>& done)
{
    // Remembered first, since the loop below moves the selector on the camera itself.
    std::string current;
    std::string reason;
    if (!ReadFeature(selector, current, reason)) {
        return "# " + reason + "\n";
    }
    std::vector<std::string> values;
    // A selector of another kind leaves values empty, so just its current value is written.
    if (selector.m_eKind == Kind::kEnumeration) {
        values = AvailableEntries(ARV_GC_ENUMERATION(selector.m_pNode));
    } else if (selector.m_eKind == Kind::kInteger) {
        CArvError error;
        ArvGcInteger* number = ARV_GC_INTEGER(selector.m_pNode);
        const gint64 low = arv_gc_integer_get_min(number, error.Out());
        const gint64 high = error ? low : arv_gc_integer_get_max(number, error.Out());
        // At least 1, so that the loop below advances even if the camera reports an increment of
        // 0.
        const gint64 step = error ? 1 : std::max<gint64>(1, arv_gc_integer_get_inc(number, error.Out()));
        // An index over a few channels, lines or sets; a wider one is saved at its current value.
        for (gint64 i = low; i <= high && values.size() < 64; i += step) {
            values.push_back(std::to_string(i));
        }
    }
    std::string lines;
    for (const std::string& value : values) {
        // A value the camera refuses now gets no line, as the features read after it would still
        // belong to the previous value.
        if (!WriteFeature(selector, value, reason)) {
            continue;
        }
        // The selector's line precedes those of its features, so writing the file back in order
        // repeats the same steps. For a GainSelector with Red and Blue this gives GainSelector =
        // Red, Gain = 2, GainSelector = Blue, Gain = 3, and finally the selector's own value.
        lines += "feature." + selector.m_strName + " = " + value + "\n";
        for (const GSList* item = arv_gc_selector_get_selected_features(ARV_GC_SELECTOR(selector.m_pNode));
             item != nullptr; item = item->next) {
            Feature selected;
            // Checked again under each selector value, because access can differ from one value to
            // the next.
            if (item->data == nullptr || !MakeFeature(ARV_GC_NODE(item->data), selected) ||
                selected.m_eKind == Kind::kCommand || std::strcmp(AccessOf(selected), "RW") != 0) {
                continue;
            }
            // Tells Save to skip this feature later; a second line would set it again under
            // whichever selector value is then current.
            done.insert(selected.m_strName);
            lines += SaveLine(selected);
        }
    }
    // Puts the camera back to the selector value it had; the last line returned does the same when
    // the file is loaded.
    WriteFeature(selector, current, reason);
    return lines + "feature." + selector.m_strName + " = " + current + "\n";
}

// The interface test comes first because the cast needs it. Having the interface is not enough:
// the node must also declare itself a selector. A feature merely named like one goes through
// RankOf instead.
bool IsDeclaredSelector(const Feature& feature)
{
    return ARV_IS_GC_SELECTOR(feature.m_pNode) && arv_gc_selector_is_selector(ARV_GC_SELECTOR(feature.m_pNode));
}

}  // namespace

// The write is tried only on a feature that was found, and reason comes from whichever step
// failed.
bool SapGenICamFeatures::Write(ArvDevice* device, const std::string& name, const std::string& value,
                               std::string& reason)
{
    Feature feature;
    return FindFeature(device, name, feature, reason) && WriteFeature(feature, value, reason);
}

// As with Write, a lookup failure and a read failure both return false with their own reason.
bool SapGenICamFeatures::Read(ArvDevice* device, const std::string& name, std::string& value, std::string& reason)
{
    Feature feature;
    return FindFeature(device, name, feature, reason) && ReadFeature(feature, value, reason);
}

std::string SapGenICamFeatures::Describe(ArvDevice* device, const std::string& pattern)
{
    // Lowered once here and compared with lowered names, so "gain" finds "GainRaw". An empty
    // pattern lets all features through.
    const std::string wanted = Lower(pattern);
    std::string text;
    // A start value that differs from the empty category of Root's own features, so their heading
    // is printed too.
    std::string category = "-";
    for (const Listed& listed : CNodeMapWalk(device).Run()) {
        const Feature& feature = listed.m_Feature;
        if (!wanted.empty() && Lower(feature.m_strName).find(wanted) == std::string::npos) {
            continue;
        }
        // Comes after the name filter, so a category without a matching feature gets no heading.
        if (listed.m_strCategory != category) {
            category = listed.m_strCategory;
            text += (category.empty() ? std::string("(Root)") : category) + "\n";
        }
        const char* access = AccessOf(feature);
        text += "  " + feature.m_strName + "  " + feature.m_pszElement + "  " + access;
        std::string value;
        std::string reason;
        // A failed read just leaves the value out and the listing goes on; commands are left out
        // because they have no value.
        if (feature.m_eKind != Kind::kCommand && Readable(access) && ReadFeature(feature, value, reason)) {
            text += "  " + value;
        }
        // Range and entries are not asked for when a feature is not implemented; one that is
        // merely unavailable is still asked.
        const std::string details = std::strcmp(access, "NI") == 0 ? std::string() : Details(feature);
        text += details.empty() ? "\n" : "  " + details + "\n";
    }
    return text;
}

// Produces feature lines whose order matters, because they are written back from top to bottom.
// The walk is filtered to what can be restored, sorted so that features which govern others come
// early, and then turned into lines. The camera does not stay untouched meanwhile: SaveSelector
// steps each declared selector through its values.
std::string SapGenICamFeatures::Save(ArvDevice* device)
{
    std::vector<Listed> listed = CNodeMapWalk(device).Run();
    listed.erase(std::remove_if(listed.begin(), listed.end(), [](const Listed& item) { return !Saved(item); }),
                 listed.end());
    // The sort is stable, so features of equal rank keep the order of the walk. Declared selectors
    // precede the rest whatever their names are.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        const bool aDeclared = IsDeclaredSelector(a.m_Feature);
        const bool bDeclared = IsDeclaredSelector(b.m_Feature);
        if (aDeclared != bDeclared) {
            return aDeclared;
        }
        return RankOf(a.m_Feature.m_strName) < RankOf(b.m_Feature.m_strName);
    });
    std::string lines;
    std::set<std::string> done;
    bool offsetsZeroed = false;
    for (const Listed& item : listed) {
        const Feature& feature = item.m_Feature;
        // Already written under the values of a selector.
        if (done.count(feature.m_strName) != 0) {
            continue;
        }
        if (IsDeclaredSelector(feature)) {
            lines += SaveSelector(feature, done);
            continue;
        }
        // Triggers once, at the first feature ranked as size or later, so the zeros follow the
        // switches, binning and PixelFormat.
        if (RankOf(feature.m_strName) >= kSize && !offsetsZeroed) {
            // Offsets of 0 let any size fit; the saved offsets follow the size.
            offsetsZeroed = true;
            for (const Listed& offset : listed) {
                // Only offsets that passed the filter get a zero line. For a saved region the
                // lines run: OffsetX = 0, OffsetY = 0, Width = 640, Height = 480, then OffsetX =
                // 16 and OffsetY = 8 from the loop itself. Without the zeros, an offset left in
                // the camera could make the saved width too large to be accepted.
                if (RankOf(offset.m_Feature.m_strName) == kOffset) {
                    lines += "feature." + offset.m_Feature.m_strName + " = 0\n";
                }
            }
        }
        lines += SaveLine(feature);
    }
    return lines;
}
