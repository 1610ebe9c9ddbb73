// ALSA names on a command line: the check both programs make of --device
// and --mixer and the control name that goes with a capture device (pure,
// in alsanames with nothing linked), and the list of devices that record
// (cardlist.cpp, in mixapi over ALSA).
#pragma once

#include <string>

// An ALSA device or control name: 1 to 127 printable characters, no
// blanks (alsa-lib's own parser would split on them).
bool alsa_name_ok(const std::string &name);

// The control device of the card a PCM name addresses: "hw:N" for hw:N,
// plughw:N,M and the like, "hw:X" for hw:CARD=X, plughw:CARD=X,DEV=0,
// sysdefault:CARD=X, front:, dsnoop:; "default" for any other name (the
// default device, or one the ALSA configuration defines). Pure.
std::string mixer_for_device(const std::string &device);

// The capture devices ALSA knows: "default", the sound cards' capture
// devices (hw:N,D with the card's and device's names) and the capture
// PCMs the configuration names. One line each, the name to give first,
// and under it, indented, what the device offers: its channels, the
// formats of S16_LE, S24_3LE, S24_LE, S32_LE it has and its rates (or
// why it could not be asked: busy, gone).
// Lines of text, or "" with why set when ALSA cannot be asked.
std::string list_capture_devices(std::string *why);
