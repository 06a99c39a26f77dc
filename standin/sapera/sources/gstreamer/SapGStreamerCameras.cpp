// The video devices GStreamer's device monitor sees (webcams), with the lines that open them.
#include <gst/gst.h>

#include <string>

#include "SapSourceFactory.h"

namespace {

// A GLib string that frees itself.
class CGString {
public:
    // Takes ownership of the text, which must come from GLib's allocator. Null is accepted: g_free
    // ignores it and Get gives an empty string, so callers need no check of their own.
    explicit CGString(gchar* text) : m_pText(text) {}
    ~CGString() { g_free(m_pText); }
    CGString(const CGString&) = delete;
    CGString& operator=(const CGString&) = delete;
    std::string Get() const { return m_pText != nullptr ? m_pText : ""; }

private:
    gchar* m_pText;
};

// The camera-file pipeline of a device: its source element, with its device property if it has one.
std::string PipelineOf(GstDevice* device)
{
    GstElement* element = gst_device_create_element(device, nullptr);
    if (element == nullptr) {
        return std::string();
    }
    // A new element carries a floating reference. Sinking it makes that reference ours, which the
    // unref at the end gives back.
    gst_object_ref_sink(element);
    GstElementFactory* factory = gst_element_get_factory(element);
    std::string pipeline = factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device");
    // The type is checked because g_object_get writes through the pointer it is given according to
    // the property's own type; only a string property fits a gchar*. A v4l2src on /dev/video0 thus
    // gives "v4l2src device=/dev/video0".
    if (property != nullptr && property->value_type == G_TYPE_STRING) {
        gchar* path = nullptr;
        g_object_get(element, "device", &path, nullptr);
        const CGString owned(path);
        if (!owned.Get().empty()) {
            pipeline += " device=" + owned.Get();
        }
    }
    gst_object_unref(element);
    return pipeline;
}

}  // namespace

std::string SapListGStreamerCameras()
{
    std::string text = "GStreamer video devices:\n";
    GError* failure = nullptr;
    // Unlike gst_init, this form returns on failure instead of ending the process, so the reason
    // can go into the listing.
    if (!gst_init_check(nullptr, nullptr, &failure)) {
        text += "  none listed: GStreamer cannot be initialised (" +
                std::string(failure != nullptr && failure->message != nullptr ? failure->message : "no reason given") +
                ")\n";
        if (failure != nullptr) {
            g_error_free(failure);
        }
        return text;
    }
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    // The monitor is never started, so this call probes the devices once. An empty result is a
    // null list, which the loop and the freeing below both accept.
    GList* devices = gst_device_monitor_get_devices(monitor);
    if (devices == nullptr) {
        text += "  none\n";
    }
    // Building the text can throw std::bad_alloc. The list and the monitor are plain C references
    // without an owner object, so they are released here before the exception goes on.
    try {
        for (GList* item = devices; item != nullptr; item = item->next) {
            GstDevice* device = GST_DEVICE(item->data);
            text += "  " + CGString(gst_device_get_display_name(device)).Get() + "\n";
            GstCaps* caps = gst_device_get_caps(device);
            if (caps != nullptr) {
                const guint formats = gst_caps_get_size(caps);
                for (guint i = 0; i < formats; ++i) {
                    text +=
                        "    caps " + CGString(gst_structure_to_string(gst_caps_get_structure(caps, i))).Get() + "\n";
                }
                gst_caps_unref(caps);
            }
            const std::string pipeline = PipelineOf(device);
            // A device that yields no element keeps its name and caps in the listing, without
            // lines to open it.
            if (!pipeline.empty()) {
                text += "    source = gstreamer\n    pipeline = " + pipeline + "\n";
            }
        }
    } catch (...) {
        g_list_free_full(devices, gst_object_unref);
        gst_object_unref(monitor);
        throw;
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return text;
}
