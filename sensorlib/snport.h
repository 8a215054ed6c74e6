// SNPORT.dll: the driver library of the fingerprint sensor wired to the PC's
// Super I/O chip (sensor kind 7).
//
// Clients load the library at run time and look every function up by the
// undecorated name below. All arguments and results are signed 32-bit
// integers or pointers. A result of 0 or more is success; a negative result
// is a status code (table below). The library shows no message, writes no
// log and keeps no last-error value but the reason of a refused open
// (getOpenRefusal, beside the interface). It holds no lock and starts no
// thread: callers make one call at a time.
//
// One sensor per process. The handle that openSensor returns is the sensor's
// I/O port base (768 unless the registry value sioAddress says otherwise).
// A handle is valid only while a sensor is open and only if it equals that
// number. Operations that take a handle test it first: 0 gives -1, any other
// handle that is not valid gives the operation's own wrong-handle code; a bad
// argument (a value out of range, a null output pointer, a negative row)
// gives that same code. Then the sensor is accessed.
//
// Buffers: every output buffer (the 90,000-byte image, the 300-byte row, the
// version text, the geometry and calibration outputs) belongs to the caller
// and must be at least the size stated. The text that getStatusCodeText
// returns belongs to the library and lives as long as the library is loaded.
//
// Status codes:
//    -1  null handle; refused open; wrong handle at close
//    -2  wrong handle (getSensorGeometry)
//    -4  wrong handle (getDeviceMode)
//    -5  wrong handle or mode out of range (setDeviceMode)
//    -6  wrong handle or bad argument (getRow)
//    -7  wrong handle or bad argument (getWholeImage)
//    -8  port I/O failure: a request to the port driver failed (set
//        operations, readings, resetDevice, getRow, getWholeImage); also
//        wrong handle (resetDevice)
//    -9  wrong handle (getDischargeCurrent)
//   -10  wrong handle or current out of range (setDischargeCurrent)
//   -11  wrong handle (getDischargeTime)
//   -12  wrong handle or time out of range (setDischargeTime)
//   -13  wrong handle or null buffer (getVersionID)
//   -14  wrong handle (getTemperature)
//   -15  wrong handle (getResistance)
//   -16  wrong handle, LED number or state out of range (setLED)
//   -17  wrong handle or LED number out of range (getLED)
//   -22  wrong handle or value out of range (setResistanceReg)
//   -23  wrong handle (getResistanceReg)
//   -24  wrong handle or select out of range (setExtOscillator)
//   -25  wrong handle (getExtOscillator)
//  -124  stored calibration data not available (getStoredBackgroundData)
// No other negative number is produced.
//
// When the library is unloaded (released, or the process ends) with a sensor
// still open, closeSensor runs on it once; with no sensor open unloading
// touches no hardware.
#pragma once

#include <stdint.h>

#define SNPORT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Opens the port driver and the sensor, then resets the sensor (the reset's
// result is not looked at). The device index is accepted when its low four
// bits are zero (0, 16, 32, ...). Returns the sensor handle (the port base),
// or -1 when the port driver cannot be opened, the index is refused, or the
// port base does not fit a non-negative handle; then no sensor is open and no
// port channel is left open. A sensor that is still open is dropped first
// (its channel released without the close-down sequence).
SNPORT_API int32_t openSensor(int32_t deviceIndex);

// Runs the close-down sequence (LEDs off, discharge time 0, mode 2, current
// 0, resistance register 0, strobe bit set), closes the port driver and marks
// the sensor closed. 0, or -1 when the handle is not valid (0 included unless
// the port base is 0). The steps' results are not looked at.
SNPORT_API int32_t closeSensor(int32_t handle);

// Writes 300, 300 and 256 (pixels per row, rows, grey levels) in every device
// mode. 0; -1; -2 (wrong handle or a null pointer; nothing written).
SNPORT_API int32_t getSensorGeometry(int32_t handle, int32_t* width, int32_t* height,
                                     int32_t* greyLevels);

// Reads one row into rowBuffer (caller's, 300 bytes); rowLength is ignored.
// Row number r is sensor row 299 - r (r above 299 counts as 299); in device
// mode 1 (half resolution) sensor row (149 - r) x 2 (r above 149 counts as
// 149), and the row is at most 150 bytes. 0; -1; -6 (wrong handle, negative
// row, null buffer: nothing written); -8 when a port request fails: the bytes
// before the failure may stay, nothing after it is written.
SNPORT_API int32_t getRow(int32_t handle, int32_t row, int32_t rowLength, uint8_t* rowBuffer);

// Reads the whole image into imageBuffer (caller's, 90,000 bytes); width and
// height are ignored. Buffer row r holds sensor row 299 - r. In device mode 1
// the image is 150 rows of 150 bytes at the start of the buffer, row k holding
// sensor row 299 - 2k; bytes from 22,500 on are not written. 0; -1; -7 (wrong
// handle or null buffer: nothing written); -8 at once when a port request
// fails: rows read before stay written, nothing after the failure is written.
SNPORT_API int32_t getWholeImage(int32_t handle, int32_t width, int32_t height,
                                 uint8_t* imageBuffer);

// Discharge current 0..31. 0; -1; -10 (wrong handle, out of range); -8 port
// I/O failure. The cached value changes only on success.
SNPORT_API int32_t setDischargeCurrent(int32_t handle, int32_t current);
// The last current set. -1; -9.
SNPORT_API int32_t getDischargeCurrent(int32_t handle);

// Discharge time 0..127. 0; -1; -12 (wrong handle, out of range); -8.
SNPORT_API int32_t setDischargeTime(int32_t handle, int32_t time);
// The last time set. -1; -11.
SNPORT_API int32_t getDischargeTime(int32_t handle);

// One raw sample 0..255 of the sensor's temperature source. -1; -14; -8.
SNPORT_API int32_t getTemperature(int32_t handle);
// One raw sample 0..255 of the sensor's resistance source. -1; -15; -8.
SNPORT_API int32_t getResistance(int32_t handle);

// LED 0 or 1, state 0 (off) or 1 (on). 0; -1; -16 (wrong handle, LED or
// state out of range: after one read of the LED register, nothing written);
// -8.
SNPORT_API int32_t setLED(int32_t handle, int32_t led, int32_t state);
// The last state set for LED 0 or 1. -1; -17 (wrong handle or LED number).
SNPORT_API int32_t getLED(int32_t handle, int32_t led);

// Copies the product identification text (48 characters) into buffer like a
// bounded string copy of `length` bytes whose byte length - 1 is then zero:
// length 49 or more gives the whole text followed by zero bytes up to
// length - 1. A length below 1 writes nothing. 0; -1; -13 (wrong handle or
// null buffer).
SNPORT_API int32_t getVersionID(int32_t handle, char* buffer, int32_t length);

// Resets the sensor: strobe and mode pulses, then resistance register 0,
// current 7, time 20, oscillator 0, mode 0, both LEDs off. 0; -1; -8 (wrong
// handle, or a step failed: the sequence stops there).
SNPORT_API int32_t resetDevice(int32_t handle);

// Device mode 0..3: 0 and 1 clear the mode bit (1 is half resolution), 2 sets
// it, 3 touches no register. 0; -1; -5 (wrong handle, out of range); -8.
SNPORT_API int32_t setDeviceMode(int32_t handle, int32_t mode);
// The last mode set. -1; -4.
SNPORT_API int32_t getDeviceMode(int32_t handle);

// Resistance register 0..15. 0; -1; -22 (wrong handle, out of range); -8.
SNPORT_API int32_t setResistanceReg(int32_t handle, int32_t value);
// The last value set. -1; -23.
SNPORT_API int32_t getResistanceReg(int32_t handle);

// Oscillator select 0..3. 0; -1; -24 (wrong handle, out of range); -8.
SNPORT_API int32_t setExtOscillator(int32_t handle, int32_t select);
// The last select set. -1; -25.
SNPORT_API int32_t getExtOscillator(int32_t handle);

// 15, whatever the handle.
SNPORT_API int32_t getClockRate(int32_t handle);

// "Error text not supported by this driver" for every code; the text belongs
// to the library. Never fails.
SNPORT_API const char* getStatusCodeText(int32_t handle, int32_t code);

// The stored calibration of the Super I/O sensor: optimal discharge time and
// current, and (unless image is null) the 90,000-byte background image into
// the caller's buffer. Needs no open sensor; the handle is ignored. 0, or
// -124 when any of it is not available.
SNPORT_API int32_t getStoredBackgroundData(int32_t handle, uint8_t* image,
                                           int32_t* dischargeTime, int32_t* dischargeCurrent);

// Do nothing and return 0, whatever is passed; four names of one function.
SNPORT_API int32_t setVLP(int32_t handle, int32_t value);
SNPORT_API int32_t setVLN(int32_t handle, int32_t value);
SNPORT_API int32_t getVLP(int32_t handle, int32_t value);
SNPORT_API int32_t getVLN(int32_t handle, int32_t value);

// Beside the interface, for clients that tell a sensor another program has
// from one that is not there: why the last openSensor of this process
// failed. 1 when the port driver refused the sensor because another program
// has it, with *holderPid (unless null) that program's process id as the port
// driver gave it (0 when it did not know); otherwise 0 (the open succeeded,
// none was made yet, or it failed for another reason) and *holderPid 0.
// The codes are those of common/open_refusal.h. Never fails.
SNPORT_API int32_t getOpenRefusal(int32_t* holderPid);

#ifdef __cplusplus
}
#endif
