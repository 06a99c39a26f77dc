// The GenICam cameras this machine sees, from Aravis's device list, with the lines that open them.
#include <arv.h>

#include <string>

#include "SapSourceFactory.h"

namespace {

std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

std::string SapListGenICamCameras()
{
    // The in-process fake camera is listed too (its interface is off by default). Updating the
    // list discovers GigE Vision cameras by broadcast on every interface and asks the USB buses.
    arv_enable_interface("Fake");
    arv_update_device_list();
    const unsigned int count = arv_get_n_devices();
    std::string text = "GenICam cameras (Aravis):\n";
    if (count == 0) {
        return text + "  none\n";
    }
    for (unsigned int i = 0; i < count; ++i) {
        const std::string id = Text(arv_get_device_id(i));
        const std::string protocol = Text(arv_get_device_protocol(i));
        const std::string address = Text(arv_get_device_address(i));
        text += "  " + id + ": " + Text(arv_get_device_vendor(i)) + " " + Text(arv_get_device_model(i)) + ", serial " +
                Text(arv_get_device_serial_nbr(i)) + ", " + protocol +
                (address.empty() || protocol == "Fake" ? std::string() : " at " + address) + "\n";
        // The fake interface's camera is the one of device = fake; a GigE Vision camera is best
        // named by its address, which opens it without discovery; others by their id.
        const std::string device = protocol == "Fake"                             ? std::string("fake")
                                   : protocol == "GigEVision" && !address.empty() ? address
                                                                                  : id;
        text += "    source = genicam\n    device = " + device + "\n";
    }
    return text;
}
