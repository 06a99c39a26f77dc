// The GObject side of camctlsrc: the element type, its properties, the base-class methods that
// hand over to CCamCtlSource, and the plugin that registers the element.
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <new>
#include <string>

#include "CamCtlFormat.h"
#include "CamCtlSource.h"
#include "CameraBlock.h"

#ifndef CAMCTL_PLUGIN_VERSION
// The guard lets the build pass its own version on the command line; this value is used only if it
// does not. It ends up in the plugin description at the end of the file.
#define CAMCTL_PLUGIN_VERSION "1.0.0"
#endif
// The plugin's source package, as GST_PLUGIN_DEFINE records it.
#define PACKAGE "CameraControl"

// This only declares the category. PluginInit has to initialise it before anything is logged to
// it, and GST_CAT_DEFAULT makes it the target of the plain logging macros below.
GST_DEBUG_CATEGORY_EXTERN(camctl_src_debug);
#define GST_CAT_DEFAULT camctl_src_debug

namespace {

// The instance and class records of the element type.
struct GstCamCtlSrc {
    // Must stay the first member: GObject and the GStreamer base classes use the same pointer as a
    // GObject, a GstBaseSrc, a GstPushSrc and this record.
    GstPushSrc m_Parent;
    // A pointer rather than a member object, because GObject allocates the record as zeroed memory
    // and runs no C++ constructor or destructor on it; InstanceInit and Finalize do that work.
    CCamCtlSource* m_pSource;  // owned; null only when it could not be allocated
};

struct GstCamCtlSrcClass {
    // First for the same reason as in the instance record: ClassInit receives one pointer and
    // fills in the method tables of the parent classes through it.
    GstPushSrcClass m_ParentClass;
};

// GObject reserves property id 0, so kPropertyNone takes that place and is never installed. The
// ids given to g_object_class_install_property come back in SetProperty and GetProperty, so a new
// property needs an entry here, an installation and a case in both.
enum EProperty {
    kPropertyNone,
    kPropertyBlockName,
    kPropertyCamera,
    kPropertyWaitForWriter,
    kPropertyWidth,
    kPropertyHeight,
    kPropertyFormat,
    kPropertySlots,
    kPropertyFramerate,
};

GType CamCtlSrcType();
// Set once in ClassInit, and borrowed. The overrides that extend a base-class method instead of
// replacing it call on through this.
gpointer g_ParentClass = nullptr;

// Takes gpointer so that GObject, GstBaseSrc and GstPushSrc pointers all fit. The cast is
// unchecked: pass only instances of this element. The result can be null, and callers have to test
// it.
CCamCtlSource* SourceOf(gpointer object) { return reinterpret_cast<GstCamCtlSrc*>(object)->m_pSource; }

// Each case reads the GValue first and then hands over one small change to the settings. The
// string cases capture a pointer that belongs to the GValue, so the change has to run before
// UpdateSettings returns.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* param)
{
    CCamCtlSource* source = SourceOf(object);
    if (source == nullptr) {
        return;
    }
    switch (id) {
        case kPropertyBlockName: {
            const gchar* name = g_value_get_string(value);
            source->UpdateSettings([name](CCamCtlSettings& settings) {
                // A string property may be null, and a std::string must not be built from a null
                // pointer; null and empty thus mean the same in the settings.
                settings.m_strBlockName = name != nullptr ? name : "";
                // block-name and camera exclude each other, and the one set last wins. Naming a
                // block directly therefore drops the camera number.
                settings.m_nCamera = -1;
            });
            break;
        }
        case kPropertyCamera: {
            const int camera = g_value_get_int(value);
            source->UpdateSettings([camera](CCamCtlSettings& settings) {
                settings.m_nCamera = camera;
                // Both fields change together, so the name always belongs to the number. Setting
                // -1 empties the name, even one that block-name had set: block-name=X followed by
                // camera=-1 leaves no name.
                settings.m_strBlockName = camera >= 0 ? CameraControllerBlockName(camera) : "";
            });
            break;
        }
        case kPropertyWaitForWriter: {
            const bool wait = g_value_get_boolean(value) != FALSE;
            source->UpdateSettings([wait](CCamCtlSettings& settings) { settings.m_bWaitForWriter = wait; });
            break;
        }
        case kPropertyWidth: {
            const int width = g_value_get_int(value);
            source->UpdateSettings([width](CCamCtlSettings& settings) { settings.m_nWidth = width; });
            break;
        }
        case kPropertyHeight: {
            const int height = g_value_get_int(value);
            source->UpdateSettings([height](CCamCtlSettings& settings) { settings.m_nHeight = height; });
            break;
        }
        case kPropertyFormat: {
            const gchar* format = g_value_get_string(value);
            source->UpdateSettings(
                [format](CCamCtlSettings& settings) { settings.m_strFormat = format != nullptr ? format : ""; });
            break;
        }
        case kPropertySlots: {
            const int slots = g_value_get_int(value);
            source->UpdateSettings([slots](CCamCtlSettings& settings) { settings.m_nSlots = slots; });
            break;
        }
        case kPropertyFramerate: {
            const int numerator = gst_value_get_fraction_numerator(value);
            const int denominator = gst_value_get_fraction_denominator(value);
            // Numerator and denominator go in as one change, so that nobody reads the new
            // numerator with the old denominator.
            source->UpdateSettings([numerator, denominator](CCamCtlSettings& settings) {
                settings.m_nRateNumerator = numerator;
                settings.m_nRateDenominator = denominator;
            });
            break;
        }
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
            break;
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* param)
{
    CCamCtlSource* source = SourceOf(object);
    if (source == nullptr) {
        return;
    }
    // Works on a copy taken once, which also keeps the c_str() pointers below valid until
    // g_value_set_string has duplicated the text.
    const CCamCtlSettings settings = source->GetSettings();
    switch (id) {
        case kPropertyBlockName:
            // The reverse of the mapping in SetProperty: an empty name reads back as null, which
            // is the default the property is installed with.
            g_value_set_string(value, settings.m_strBlockName.empty() ? nullptr : settings.m_strBlockName.c_str());
            break;
        case kPropertyCamera:
            g_value_set_int(value, settings.m_nCamera);
            break;
        case kPropertyWaitForWriter:
            g_value_set_boolean(value, settings.m_bWaitForWriter ? TRUE : FALSE);
            break;
        case kPropertyWidth:
            g_value_set_int(value, settings.m_nWidth);
            break;
        case kPropertyHeight:
            g_value_set_int(value, settings.m_nHeight);
            break;
        case kPropertyFormat:
            g_value_set_string(value, settings.m_strFormat.empty() ? nullptr : settings.m_strFormat.c_str());
            break;
        case kPropertySlots:
            g_value_set_int(value, settings.m_nSlots);
            break;
        case kPropertyFramerate:
            gst_value_set_fraction(value, settings.m_nRateNumerator, settings.m_nRateDenominator);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
            break;
    }
}

// Runs when the last reference to the element goes. The source is deleted before the parent's
// finalize because it holds a pointer to the element; without the call to the parent, the base
// classes would not release their own resources.
void Finalize(GObject* object)
{
    auto* self = reinterpret_cast<GstCamCtlSrc*>(object);
    delete self->m_pSource;
    self->m_pSource = nullptr;
    G_OBJECT_CLASS(g_ParentClass)->finalize(object);
}

gboolean Start(GstBaseSrc* base)
{
    CCamCtlSource* source = SourceOf(base);
    if (source == nullptr) {
        // When start returns FALSE, the base class relies on the subclass to have posted the
        // reason. CCamCtlSource::Start posts its own, but with no source it has to be done here.
        GST_ELEMENT_ERROR(base, RESOURCE, FAILED, ("Out of memory."), (nullptr));
        return FALSE;
    }
    return source->Start() ? TRUE : FALSE;
}

gboolean Stop(GstBaseSrc* base)
{
    if (CCamCtlSource* source = SourceOf(base)) {
        source->Stop();
    }
    return TRUE;
}

// Returns a reference that the caller owns, on each path. Before there is a block, the pad
// template's caps stand in, so that peers can still ask what the element might produce.
GstCaps* GetCaps(GstBaseSrc* base, GstCaps* filter)
{
    CCamCtlSource* source = SourceOf(base);
    GstCaps* caps = source != nullptr ? source->GetCaps() : nullptr;
    if (caps == nullptr) {
        caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
    }
    if (filter != nullptr) {
        // With GST_CAPS_INTERSECT_FIRST the result keeps the order of the filter, and so the
        // peer's preference: a filter listing B before A gives B before A. The intersection is a
        // new reference, so the one held until now is dropped.
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

// The caps come with the block: while there is none yet (waiting for its writer), negotiation
// waits too, and the source negotiates once the block is there.
gboolean Negotiate(GstBaseSrc* base)
{
    CCamCtlSource* source = SourceOf(base);
    GstCaps* caps = source != nullptr ? source->GetCaps() : nullptr;
    // TRUE means only that nothing has failed. With FALSE the base class would stop the stream as
    // not negotiated, before Create had a chance to wait for the block.
    if (caps == nullptr) {
        return TRUE;
    }
    // The caps were fetched only to see whether there are any; the reference still has to be given
    // back. The base class asks for them again through GetCaps.
    gst_caps_unref(caps);
    return GST_BASE_SRC_CLASS(g_ParentClass)->negotiate(base);
}

gboolean SetCaps(GstBaseSrc* base, GstCaps* caps)
{
    // FALSE makes the negotiation fail, here also when there is no source.
    CCamCtlSource* source = SourceOf(base);
    return source != nullptr && source->SetCaps(caps) ? TRUE : FALSE;
}

gboolean DecideAllocation(GstBaseSrc* base, GstQuery* query)
{
    // The query keeps ownership of these caps, so they are not unreferenced here.
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    if (caps == nullptr) {
        return TRUE;  // no caps yet (Negotiate waited for the block): allocation comes with them
    }
    // The source goes first, because it puts its pool into the query; the base class then takes
    // its decision from the query as it finds it. The other way round, the pool would come too
    // late.
    CCamCtlSource* source = SourceOf(base);
    if (source == nullptr || !source->DecideAllocation(query)) {
        return FALSE;
    }
    return GST_BASE_SRC_CLASS(g_ParentClass)->decide_allocation(base, query);
}

// Buffers are timestamped with their frames' receive times, long past when they are pushed:
// the base class must not wait for the clock.
void GetTimes(GstBaseSrc*, GstBuffer*, GstClockTime* start, GstClockTime* end)
{
    *start = GST_CLOCK_TIME_NONE;
    *end = GST_CLOCK_TIME_NONE;
}

gboolean IsSeekable(GstBaseSrc*) { return FALSE; }

// The latency of a live source whose frames are timestamped when the host received them: see
// CCamCtlSource. Every other query as the base class answers it.
gboolean Query(GstBaseSrc* base, GstQuery* query)
{
    CCamCtlSource* source = SourceOf(base);
    // Answered here without the base class. By the rules in CCamCtlSource, 25/1 frames per second
    // and a ring of 10 slots give a minimum of 40 ms and a maximum of 400 ms. TRUE in the reply
    // marks the source as live.
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY && source != nullptr) {
        GstClockTime min = 0;
        GstClockTime max = GST_CLOCK_TIME_NONE;
        source->GetLatency(min, max);
        GST_DEBUG_OBJECT(base, "latency: min %" GST_TIME_FORMAT ", max %" GST_TIME_FORMAT, GST_TIME_ARGS(min),
                         GST_TIME_ARGS(max));
        gst_query_set_latency(query, TRUE, min, max);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(g_ParentClass)->query(base, query);
}

// The base class calls this from another thread to get the streaming thread out of Create, on a
// flush or a state change. UnlockStop has to follow before frames can flow again.
gboolean Unlock(GstBaseSrc* base)
{
    if (CCamCtlSource* source = SourceOf(base)) {
        source->Unlock();
    }
    return TRUE;
}

gboolean UnlockStop(GstBaseSrc* base)
{
    if (CCamCtlSource* source = SourceOf(base)) {
        source->UnlockStop();
    }
    return TRUE;
}

// The push variant of create: the base class's offset and length are left out, since a frame's
// size follows from its caps. On GST_FLOW_OK the buffer belongs to the base class.
GstFlowReturn Create(GstPushSrc* push, GstBuffer** buffer)
{
    CCamCtlSource* source = SourceOf(push);
    return source != nullptr ? source->Create(buffer) : GST_FLOW_ERROR;
}

void ClassInit(gpointer klass, gpointer)
{
    // Needed before any instance exists, as the overrides installed below call on through it.
    g_ParentClass = g_type_class_peek_parent(klass);
    auto* objectClass = G_OBJECT_CLASS(klass);
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    auto* baseClass = GST_BASE_SRC_CLASS(klass);
    auto* pushClass = GST_PUSH_SRC_CLASS(klass);

    objectClass->set_property = SetProperty;
    objectClass->get_property = GetProperty;
    objectClass->finalize = Finalize;

    // G_PARAM_STATIC_STRINGS stops GObject from copying the texts, so they must be literals.
    // GST_PARAM_MUTABLE_READY only documents that a change counts in READY or below; a later one
    // is still stored, and applies from the next start.
    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        objectClass, kPropertyBlockName,
        g_param_spec_string("block-name", "Block name",
                            "The shared frame block to read, e.g. Sapera_00_SCAN_000 (taken at the start)", nullptr,
                            flags));
    g_object_class_install_property(
        objectClass, kPropertyCamera,
        g_param_spec_int("camera", "Camera",
                         "Read the block of this camera's controller (Sapera_NN_SCAN_000); sets block-name; -1: none",
                         -1, 32767, -1, flags));
    g_object_class_install_property(
        objectClass, kPropertyWaitForWriter,
        g_param_spec_boolean("wait-for-writer", "Wait for writer",
                             "When the writer has gone (or the block is not there yet), wait for a new one instead "
                             "of ending the stream (or failing)",
                             FALSE, flags));
    g_object_class_install_property(
        objectClass, kPropertyWidth,
        g_param_spec_int("width", "Width", "Frame width in pixels, for a block without a companion; 0: not given", 0,
                         65535, 0, flags));
    g_object_class_install_property(
        objectClass, kPropertyHeight,
        g_param_spec_int("height", "Height", "Frame height in lines, for a block without a companion; 0: not given", 0,
                         65535, 0, flags));
    g_object_class_install_property(
        objectClass, kPropertyFormat,
        g_param_spec_string("format", "Format",
                            "Pixel format (GRAY8, GRAY16_LE, BGR, BGRx, or Bayer rggb, grbg, gbrg, bggr): required "
                            "for a block without a companion or of format \"unknown\"; otherwise one of the same "
                            "bytes per pixel overrides the companion's",
                            nullptr, flags));
    // None of the properties is a construct property, so GObject reports the defaults given here
    // but never sets them. They must agree with the initial values in CCamCtlSettings, such as the
    // 10 slots here.
    g_object_class_install_property(
        objectClass, kPropertySlots,
        g_param_spec_int("slots", "Slots", "Frame slots in a block without a companion", 1, 1000000, 10, flags));
    // The six numbers are three fractions: the least 0/1, the greatest G_MAXINT/1 and the default
    // 0/1.
    g_object_class_install_property(
        objectClass, kPropertyFramerate,
        gst_param_spec_fraction("framerate", "Frame rate",
                                "The camera's nominal frame rate, for the caps and the buffers' durations (encoders "
                                "and muxers want one); 0/1: variable, as the block does not know it",
                                0, 1, G_MAXINT, 1, 0, 1, flags));

    gst_element_class_set_static_metadata(elementClass, "Camera frame block source", "Source/Video",
                                          "Reads the frames of a camera's shared frame block as they arrive",
                                          "CameraControl");
    GstCaps* caps = CamCtlTemplateCaps();
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    // The pad template holds its own reference to the caps, so ours is released here.
    gst_caps_unref(caps);

    // Methods not assigned here keep the parent's implementation, because GObject starts a class
    // record as a copy of its parent's.
    baseClass->start = Start;
    baseClass->stop = Stop;
    baseClass->get_caps = GetCaps;
    baseClass->negotiate = Negotiate;
    baseClass->set_caps = SetCaps;
    baseClass->decide_allocation = DecideAllocation;
    baseClass->get_times = GetTimes;
    baseClass->is_seekable = IsSeekable;
    baseClass->query = Query;
    baseClass->unlock = Unlock;
    baseClass->unlock_stop = UnlockStop;
    // Set on the push class, not the base class: GstPushSrc has its own create in the base class's
    // table, and that one calls this.
    pushClass->create = Create;
}

void InstanceInit(GTypeInstance* instance, gpointer)
{
    auto* self = reinterpret_cast<GstCamCtlSrc*>(instance);
    auto* base = GST_BASE_SRC(instance);
    // The nothrow form yields null when memory runs out, instead of an exception passing through
    // GObject's C code; Start then reports it.
    self->m_pSource = new (std::nothrow) CCamCtlSource(base);
    // A live source produces nothing in PAUSED, so the pipeline does not wait for a first frame
    // there.
    gst_base_src_set_live(base, TRUE);
    // Segments are in time, which gives the running-time timestamps of the buffers their meaning.
    gst_base_src_set_format(base, GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(base, FALSE);
}

GType CamCtlSrcType()
{
    // Zero means not registered yet. g_once_init_enter lets one thread in and holds others back
    // until g_once_init_leave publishes the type, so the registration happens once.
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        const GType registered = g_type_register_static_simple(
            GST_TYPE_PUSH_SRC, g_intern_static_string("GstCamCtlSrc"), sizeof(GstCamCtlSrcClass), ClassInit,
            sizeof(GstCamCtlSrc), InstanceInit, static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, registered);
    }
    return type;
}

gboolean PluginInit(GstPlugin* plugin)
{
    // Comes before the registration, so that the category is ready by the time an element can be
    // created and log to it.
    GST_DEBUG_CATEGORY_INIT(camctl_src_debug, "camctlsrc", 0, "camctlsrc: frames of shared frame blocks");
    // With GST_RANK_NONE automatic element selection passes it over; a pipeline has to name
    // camctlsrc.
    return gst_element_register(plugin, "camctlsrc", GST_RANK_NONE, CamCtlSrcType());
}

}  // namespace

// Stands outside the anonymous namespace because GStreamer's loader must find the symbols it
// exports. The plugin name camctl is an unquoted identifier, since the macro builds symbol names
// from it.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, camctl, "Frames of shared camera frame blocks", PluginInit,
                  CAMCTL_PLUGIN_VERSION, "Proprietary", "CameraControl", "CameraControl")
