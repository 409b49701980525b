/*
 * Walks the libusb device list of the shared context, opens each device that is_corvantis_device
 * accepts and reads its serial string descriptor. When that serial is exactly eight hexadecimal
 * digits, it fills a zeroed USB linkSpec with the serial and model and passes it to the caller's
 * callback. A second walk only tries to open the same devices, to count those refused for lack of
 * access. Each walk frees the list it got, and every handle it opened is closed before moving on.
 */
#include "Corvantis2/unix/aUSBDiscovery.h"

#include <cctype>
#include <cstring>

#include "Corvantis2/unix/cvusb.h"

namespace {

// One byte is held back from the descriptor read, so the text always ends in a zero byte.
constexpr int kSerialBufferSize = 32;
constexpr size_t kSerialDigits = 8;

// Exactly eight hexadecimal digits, either case.
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
  // A failed descriptor read returns a negative length, so it is refused here like any serial of
  // the wrong width.
  if (length != static_cast<int>(kSerialDigits)) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < kSerialDigits; ++i) {
    const int c = text[i];
    if (!std::isxdigit(c)) return false;
    const int digit = std::isdigit(c) ? c - '0' : std::toupper(c) - 'A' + 10;
    // Each digit shifts in four bits, so "40F5849A" gives 0x40F5849A.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *serial = value;
  return true;
}

}  // namespace

uint32_t aDiscovery_EnumerateUSB(aDiscoveryCallback callback, void* ref) {
  libusb_context* context = Corvantis_libusb_context();
  if (!context) return 0;
  libusb_device** list = nullptr;
  // A negative count from a failed list call runs the loop zero times, and a null list is not
  // freed.
  const ssize_t count = libusb_get_device_list(context, &list);
  uint32_t found = 0;
  bool goOn = true;
  // A callback that returns false ends the walk after the current device.
  for (ssize_t i = 0; i < count && goOn; ++i) {
    libusb_device* device = list[i];
    if (!is_corvantis_device(device)) continue;
    libusb_device_handle* handle = nullptr;
    // A device that cannot be opened is skipped here and is counted only by
    // aDiscovery_CountUSBDenied.
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) continue;
    libusb_device_descriptor descriptor{};
    unsigned char text[kSerialBufferSize] = {};
    uint32_t serial = 0;
    const bool named =
        libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS && descriptor.iSerialNumber &&
        sParseSerial(
            text,
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, kSerialBufferSize - 1),
            &serial);
    if (named) {
      linkSpec spec;
      std::memset(&spec, 0, sizeof spec);
      spec.type = USB;
      spec.serialNumber = serial;
      spec.usbSerial = serial;
      // The model is the low byte of the USB product id.
      spec.model = descriptor.idProduct & 0xFF;
      bool success = false;
      // With no callback the walk goes on. found counts only devices whose callback set success.
      goOn = callback ? callback(&spec, &success, ref) : true;
      if (success) ++found;
    }
    libusb_close(handle);
  }
  if (list) libusb_free_device_list(list, 1);
  return found;
}

uint32_t aDiscovery_CountUSBDenied() {
  libusb_context* context = Corvantis_libusb_context();
  if (!context) return 0;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  uint32_t denied = 0;
  for (ssize_t i = 0; i < count; ++i) {
    if (!is_corvantis_device(list[i])) continue;
    // Opened without claiming an interface: a program using the device is undisturbed.
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(list[i], &handle);
    // Only an access refusal is counted. Other open failures are passed over.
    if (opened == LIBUSB_ERROR_ACCESS) ++denied;
    if (opened == LIBUSB_SUCCESS) libusb_close(handle);
  }
  if (list) libusb_free_device_list(list, 1);
  return denied;
}
