#include "CommandLine.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "BuildNumber.h"
#include "Log.h"
#include "Updater.h"

namespace {

const uint32 kDefaultBaud = 115200;
const char* const kDefaultLogFile = "Updater.log";
const char* const kProgramWord = "Updater";
const char* const kVersionText = "Version: 2.11.5 Oct 13 2025";
const char* const kNoticeText = "Copyright (c) 2025 Quendrix. All rights reserved.";

// The short text's third line names the program and is written apart.
const char* const kShortUsageHead[] = {
    "",
    "Application Usage:",
};

const char* const kShortUsageTail[] = {
    "    [-d serial_num]",
    "    [-t transport] [-r router_serial]",
    "    [-s serial_port] [-o baud_rate]",
    "",
    "  Vexilonix Update and Maintenance Application",
    "    -H -h or --help for full usage information.",
    "",
    "",
};

const char* const kFullUsage[] = {
    "  Parameters to commands:",
    "     -i <quendrix_directory>  - The Quendrix directory used for storage of ",
    "                                firmware files. [Default: ~/.quendrix ].",
    "     -b <build number>        - Build version of the firmware to transfer.",
    "                                [Default: latest version available].",
    "     -d <device>              - Device serial number of the device to access.",
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].",
    "     -f <vrax file>           - Firmware file to be transferred to device.",
    "     -r <router serial>       - indirect connection through router device",
    "     -s <serial port>         - name of serial port to use for recovery",
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,",
    "                                19200, 38400, 57600, 115200, 230400)",
    "  Commands:",
    "     -B                       - list the Builds available for given device.",
    "",
    "     -L                       - list the local Builds available for given device.",
    "",
    "     -D                       - Discover devices that are currently connected.",
    "",
    "     -G                       - Get build file from the Quendrix server and",
    "                                store on local machine for download to device.",
    "                                Must specify a specific device [\"-d\" option].",
    "                                Default is to obtain the latest build for the",
    "                                given device, override with \"-b\" option.",
    "",
    "     -U                       - Update the firmware on device specified.",
    "                                Must specify a specific device [\"-d\" option].",
    "                                Default is to download the latest build for the",
    "                                given device, override with \"-b\" option or",
    "                                specify specific VRAX file using \"-f\" option.",
    "     -H or -h                 - Display extended usage information.",
    "",
    "",
};

// The line after "-u" is written apart: it names the default server.
const char* const kExtendedUsageHead[] = {
    "  Extended Parameters:",
    "     -e                       - echoing of bytes enabled during recovery.",
    "",
    "     -m                       - Attemps to use UEIBytes for faster loading",
    "     -l 'log message'         - message to place in device history log",
    "     -k <filename>            - log messages written into given filename",
    "                                Default:[APP.log]",
    "     -u <host:port>           - The hostname and port of the update server",
};

// Printed after the line with the default server, which _display_usage builds at run time, so
// these rows continue the description of "-u" and must stay behind it.
const char* const kExtendedUsageTail[] = {
    "  Extended Commands:",
    "     -I                       - View stored device information.",
    "                                Must either use DISCOVER command [\"-D\"] or",
    "                                specify a specific device [\"-d\" option].",
    "",
    "     -OVERRIDE                - Override the model checks for VRAX firmware files.",
    "                                This option should only be used when authorized by",
    "                                Quendrix development engineers.",
    "",
    "     -N                       - Get fingerprint from a device, requires -s",
    "",
    "     -X <BIT_MASK>            - Bitmask for Logging",
    "                                DEBUG_Updater       0x00000001",
    "                                DEBUG_History       0x00000002",
    "                                DEBUG_Attributes    0x00000004",
    "                                DEBUG_VraxFile      0x00000008",
    "                                DEBUG_Network       0x00000010",
    "                                DEBUG_ServerComm    0x00000020",
    "",
    "                                DEBUG_Network       0x00000100",
    "                                DEBUG_Network_SR    0x00000200",
    "                                DEBUG_Network_FIRM  0x00000400",
    "",
    "                                DEBUG_NXPSerial     0x00001000",
    "                                DEBUG_NXPSerial_E   0x00002000",
    "                                DEBUG_NXPSerial_SR  0x00004000",
    "",
    "                                DEBUG_APP           0x00010000",
    "",
    "                                DEBUG_iMXSerial     0x10000000",
    "",
    "     -C                       - Check the given VRAXFILE",
    "",
    "",
};

const char* const kSamplesUsage[] = {
    " Sample usage:",
    "",
    "-D                             Discover all devices connected by either USB or TCPIP.",
    "                               Records the device information into the settings for that device.",
    "",
    "-D -t USB                      Discover all the devices connected by USB. Records the",
    "                               device information into the settings for that device.",
    "",
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)",
    "",
    "-G -d 40F5849A                 Get the latest firmware for the given device.",
    "                               Downloads the firmware file into the updater specific device directory.",
    "",
    "-U -d 40F5849A                 Update the firmware on the specific device.",
    "                               Without other options, this command will try to locate",
    "                               the latest firmware version to be used for updating the device.",
    "",
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.",
    "                               Downloads the firmware file into the updater's specific",
    "                               device directory with the build number as the filename.",
    "",
    "-G -U -d 40F5849A              Get the latest firmware for the given device.",
    "                               Downloads the firmware file into the updater specific",
    "                               device directory. After download, update the firmware",
    "                               using the latest release.",
    "",
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface",
    "                               in communicating with the device to install the latest firmware.",
    "",
    " Sample usage for network discovery and updates:",
    "",
    "-D -r D272031D                 Discover all devices connected to the I2C Vexilonix network",
    "                               of the given routing device D272031D.",
    "",
    "-G -U -d 2181F0EE -r D272031D",
    "                               Get and Update to the latest firmware for device 2181F0EE",
    "                               indirectly through routing device D272031D.",
    "",
    "",
};

// Taking the array by reference keeps its length N, so the tables need no end marker; passed as a
// plain pointer, the loop below would not compile.
template <size_t N>
void _write_lines(const char* const (&lines)[N]) {
  for (const char* line : lines) std::fprintf(stderr, "%s\n", line);
}

// "host:port" of a base URL: the port is the URL's own or its scheme's.
std::string _host_and_port(const std::string& url) {
  // Port 80 stands unless the scheme is https. A URL without "://" is read from its first
  // character and keeps 80 as well.
  std::string port = "80";
  size_t start = 0;
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    if (url.compare(0, scheme, "https") == 0) port = "443";
    // Skips the three characters of "://", so that the search for '/' finds the start of the path
    // and not the slashes of the scheme.
    start = scheme + 3;
  }
  const size_t end = url.find('/', start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // A colon left in the host part means the URL names its own port. An https URL with host h and
  // path /x gives "h:443", while h:8080 with the same path gives "h:8080".
  if (host.find(':') != std::string::npos) return host;
  return host + ":" + port;
}

// Compares only as many characters as the prefix has, so longer words match too: "TCPIP" begins
// with "TCP". Case matters.
bool _begins_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void _error(CLI_Display& display, const char* format, const char* value) {
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, format, value);
}

// The set of characters accepted by strspn, with the letters in both cases; their order here has
// no bearing on the value, which _convert_digits works out from the character code.
const char* const kHexDigits = "0123456789ABCDEFabcdef";
const char* const kDecDigits = "0123456789";

// Value of the first n characters, all digits of base; kept to the low 32 bits, so a
// text of any length is safe.
uint32 _convert_digits(const char* text, size_t n, uint32 base) {
  uint32 value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    // Setting bit 0x20 turns an upper-case letter into lower case, so 'F' and 'f' both give 15.
    // There is no check here: any character that is not a digit of the base would give a
    // meaningless value, so callers measure the run of digits first.
    const uint32 d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    // Unsigned arithmetic wraps, which drops the high bits: the nine hexadecimal digits 123456789
    // give 0x23456789.
    value = value * base + d;
  }
  return value;
}

// Shared body of _get_hex_arg and _get_int_arg. A result of 0 may be a real zero, an empty text or
// a refused one; only *end tells them apart, so a caller that needs the difference must set it to
// null beforehand and look at it afterwards.
uint32 _get_digits_arg(const char* text, char** end, const char* digits, uint32 base) {
  if (!end || !text) return 0;
  const size_t n = std::strlen(text);
  // The whole text must be digits. One foreign character refuses all of it, so "40G" gives 0 and
  // not 0x40.
  if (std::strspn(text, digits) != n) return 0;
  *end = const_cast<char*>(text + n);
  return _convert_digits(text, n, base);
}

// -d and -r: hexadecimal, with an optional "0x" that is logged and dropped.
bool _set_serial(CLI_Display& display, char* value, uint32* serial, const char* prefixLog,
                 const char* errorFormat) {
  // The prefix has to go before the conversion, since 'x' is not a hexadecimal digit and would
  // make the whole value count as refused. The tests run left to right, so an empty value stops at
  // its first character.
  if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    Log::log(DEBUG_Updater, "%s", prefixLog);
    value += 2;
  }
  char* end = nullptr;
  *serial = _get_hex_arg(value, &end);
  // Zero is the failure mark, so an empty value, a foreign character and a plain "0" are all
  // refused. The target field has been overwritten with 0 by then, and the error line shows the
  // value without its prefix.
  if (*serial != 0) return true;
  _error(display, errorFormat, value);
  return false;
}

// Records that a transport was named, which the default USB alone would not show; transportGiven
// is set before the value is checked and so stays true after a refused one. Matching is by prefix,
// which accepts both "TCP" from the usage text and "TCPIP" from the error text.
bool _set_transport(CLI_Display& display, const char* value, Parameters* p) {
  p->transportGiven = true;
  if (_begins_with(value, "USB")) {
    p->transport = USB;
  } else if (_begins_with(value, "TCP")) {
    p->transport = TCPIP;
  } else if (_begins_with(value, "RECOVER")) {
    p->transport = UPDATER_TRANSPORT_RECOVER;
  } else {
    _error(display, "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", value);
    // A refused value also clears the field, so neither the default nor an earlier -t remains in
    // it.
    p->transport = static_cast<linkType>(0);
    return false;
  }
  return true;
}

// -b: a build number is a text of decimal digits within 32 bits. Anything else is
// refused: read as 0 it would mean the latest build, not the one asked for.
bool _set_build(CLI_Display& display, const char* value, Parameters* p) {
  const size_t n = std::strlen(value);
  const std::optional<uint32> number =
      n > 0 && std::strspn(value, kDecDigits) == n ? _parse_build_number(value) : std::nullopt;
  if (!number) {
    _error(display, "Build number '%s' must be an number", value);
    return false;
  }
  p->build = std::to_string(*number);
  return true;
}

// A word the parser refused is an error too: skipped, it would leave a command to run
// with something other than what was asked (-build 100, or -b with no value, would
// fetch the latest build).
void _refused_entry(CLI_Display& display, int error, const char* text) {
  // Maps the parser's error code to an error line. A value that is absent and one that looks like
  // another switch share a text, because in both cases the option has nothing to work with.
  switch (error) {
    case CSimpleOpt::ErrAmbiguous: _error(display, "Ambiguous option: [%s]", text); break;
    case CSimpleOpt::ErrValueRefused: _error(display, "Option takes no value: [%s]", text); break;
    case CSimpleOpt::ErrValueMissing:
    case CSimpleOpt::ErrValueIsOption: _error(display, "Missing value for option: [%s]", text); break;
    default: _error(display, "Unknown option: [%s]", text); break;
  }
}

// Unsigned, base 16 after "0x", else base 10; returns what follows the number.
const char* _read_mask(const char* value, uint32* mask) {
  // Base 16 needs a digit after the "0x". Without one, as in "0x" or "0xZZ", the value is read in
  // base 10: the mask is 0 and the rest starts at the 'x'.
  const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X') &&
                   std::isxdigit(static_cast<unsigned char>(value[2]));
  const char* number = hex ? value + 2 : value;
  // Unlike the serial numbers, a mask may be followed by other text: "12ab" gives 12 and the rest
  // "ab", and it is the caller that objects. "0x30" gives 48, "30" gives 30.
  const size_t n = std::strspn(number, hex ? kHexDigits : kDecDigits);
  *mask = _convert_digits(number, n, hex ? 16 : 10);
  return number + n;
}

// Giving -X also sets extendedUsage, whatever its value. The number read so far is stored in
// logMask, but logging is activated only when nothing follows the number.
void _set_log_mask(CLI_Display& display, const char* value, Parameters* p) {
  p->extendedUsage = true;
  const char* rest = _read_mask(value, &p->logMask);
  if (*rest) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", rest);
    return;
  }
  Log::ActivatePackage(p->logMask);
}

// Row id 2: returns false when the value is bad (its error line is shown).
bool _apply_option(CLI_Display& display, const char* text, char* value, Parameters* p) {
  // Switches without a value arrive with a null pointer. Pointing them at an empty text lets the
  // handlers read value[0] or assign it to a string without a test of their own. It is an array
  // because value is a pointer to non-const characters.
  static char empty[] = "";
  if (!value) value = empty;
  char* end = nullptr;
  // One letter decides, so rows of g_rgOptions with the same id must differ in the character after
  // the dash. A new option needs both a row there and a case here.
  switch (text[1]) {
    case 'd':
      return _set_serial(display, value, &p->serial, "Discarding '0x' serial number prefix\n",
                         "Invalid serial number obtained from argument [%s]");
    case 'r':
      return _set_serial(display, value, &p->routerSerial, "Discarding '0x' router serial number prefix\n",
                         "Invalid router serial number obtained from argument [%s]");
    case 't': return _set_transport(display, value, p);
    case 'b': return _set_build(display, value, p);
    case 'o': p->baud = _get_int_arg(value, &end); break;
    // A value beginning with "1" or "true" turns this on, anything else turns it off. Without -m
    // the default from _set_defaults, true, stays.
    case 'm': p->ueiBytes = _begins_with(value, "1") || _begins_with(value, "true"); break;
    case 'X': _set_log_mask(display, value, p); break;
    case 'Z': p->commands.Set(CMD_Z); break;
    case 'i': p->storeDir = value; break;
    case 'f': p->vraxFile = value; break;
    case 's': p->serialPort = value; break;
    case 'u': p->serverUrl = value; break;
    case 'l': p->logMessage = value; break;
    case 'k': p->logFile = value; break;
    case 'e': p->echoBytes = true; break;
    case 'n': p->flagN = true; break;
    default: break;
  }
  return true;
}

// Row id 1: returns false for a refused command (-Y).
bool _apply_command(CLI_Display& display, const char* text, Parameters* p) {
  // Works on the letter after the dash, like _apply_option, so "-OVERRIDE" arrives here as 'O'. It
  // sets a flag and no command bit, and so does not count as a command when the bits are tested.
  switch (text[1]) {
    case 'B': p->commands.Set(CMD_BUILDS); return true;
    case 'L': p->commands.Set(CMD_LOCAL_BUILDS); return true;
    case 'D': p->commands.Set(CMD_DISCOVER); return true;
    case 'G': p->commands.Set(CMD_GET); return true;
    case 'I': p->commands.Set(CMD_INFO); return true;
    case 'U': p->commands.Set(CMD_UPDATE); return true;
    case 'N': p->commands.Set(CMD_FINGERPRINT); return true;
    case 'C': p->commands.Set(CMD_CHECK); return true;
    case 'O': p->override = true; return true;
    // -Y has a row in the table but no case above, so it ends here with its own error text instead
    // of being reported as an unknown option.
    default: _error(display, "Unhandled command: [%s]", text); return false;
  }
}

// Most fields of Parameters have no initial value of their own, so each one is assigned here, and
// a record used before keeps nothing from its earlier parse. A field added to the struct needs a
// line here too.
void _set_defaults(char* argv0, Parameters* p) {
  p->commands = CommandsClass();
  p->serial = 0;
  p->routerSerial = 0;
  p->transport = USB;
  p->transportGiven = false;
  p->serialPort.clear();
  p->baud = kDefaultBaud;
  p->moduleAddress = 0;
  p->vraxFile.clear();
  p->logMessage.clear();
  p->build.clear();
  p->echoBytes = false;
  p->serverUrl = UPDATER_DEFAULT_SERVER_URL;
  p->flagN = false;
  p->storeDir.clear();
  const char* name = argv0 ? argv0 : "";
  // Moves name behind the last separator of either kind: "/opt/bin/Updater" gives "Updater". A
  // path that ends in a separator gives an empty name.
  for (const char* c = name; *c; ++c) {
    if (*c == '/' || *c == '\\') name = c + 1;
  }
  p->programName = name;
  p->logFile = kDefaultLogFile;
  p->override = false;
  p->ueiBytes = true;
  p->logMask = 0;
  p->extendedUsage = false;
  p->help = false;
}

}  // namespace

bool CommandsClass::Set(COMMANDS command) {
  bits |= command;
  return bits != 0;
}

// One shared bit is enough, so a mask of several commands asks whether at least one of them is
// set. With only CMD_HELP set, CMD_ANY_COMMAND gives false, since it leaves out the top bit.
bool CommandsClass::IsSet(COMMANDS mask) const { return (bits & mask) != 0; }

// Columns are the row id, the switch and whether a value follows it (1) or not (0). The id picks
// the handler in _get_params, so a row under the wrong id reaches a switch statement that has no
// case for its letter.
const CSimpleOpt::SOption g_rgOptions[] = {
    {OPT_COMMAND, "-B", 0},  {OPT_COMMAND, "-L", 0}, {OPT_COMMAND, "-D", 0},        {OPT_COMMAND, "-G", 0},
    {OPT_COMMAND, "-I", 0},  {OPT_COMMAND, "-U", 0}, {OPT_COMMAND, "-OVERRIDE", 0}, {OPT_COMMAND, "-N", 0},
    {OPT_COMMAND, "-Y", 0},  {OPT_COMMAND, "-C", 0}, {OPT_HELP, "-h", 0},           {OPT_HELP, "-H", 0},
    {OPT_OPTION, "-n", 0},   {OPT_OPTION, "-X", 1},  {OPT_OPTION, "-Z", 1},         {OPT_OPTION, "-m", 1},
    {OPT_OPTION, "-i", 1},   {OPT_OPTION, "-b", 1},  {OPT_OPTION, "-d", 1},         {OPT_OPTION, "-t", 1},
    {OPT_OPTION, "-f", 1},   {OPT_OPTION, "-r", 1},  {OPT_OPTION, "-s", 1},         {OPT_OPTION, "-o", 1},
    {OPT_OPTION, "-e", 0},   {OPT_OPTION, "-l", 1},  {OPT_OPTION, "-k", 1},         {OPT_OPTION, "-u", 1},
    {OPT_HELP, "--help", 0}, {-1, nullptr, 0},
};

int _get_params(CLI_Display& display, int argc, char** argv, Parameters* parameters) {
  // Defaults come first because the handlers overwrite single fields and add to the command bits;
  // run later, this would wipe what they stored. An empty argv has no program name to take.
  _set_defaults(argc > 0 ? argv[0] : nullptr, parameters);
  CSimpleOpt parser(argc, argv, g_rgOptions, 0);
  bool parseError = false;
  // Each entry consumes at least one word, so argc + 1 steps always suffice.
  for (int step = 0; step <= argc && parser.Next(); ++step) {
    const char* text = parser.OptionText();
    // Refused words are sorted out before the row id is looked at. The loop then goes on with the
    // next word, while parseError keeps the final result at 1.
    if (parser.LastError() != 0) {
      _refused_entry(display, parser.LastError(), text ? text : "");
      parseError = true;
      continue;
    }
    switch (parser.OptionId()) {
      case OPT_HELP:
        parameters->commands.Set(CMD_HELP);
        parameters->help = true;
        // Help wins over mistakes made before it: an unknown option followed by -h still returns
        // 0, though its error line has been shown. Command bits set by earlier words stay set
        // beside CMD_HELP.
        return 0;
      case OPT_COMMAND:
        if (!_apply_command(display, text, parameters)) parseError = true;
        break;
      case OPT_OPTION:
        if (!_apply_option(display, text, parser.OptionArg(), parameters)) parseError = true;
        break;
      default: break;
    }
  }
  // Logged after the loop, so that a mask given with -X on this same command line is already
  // active. The help return above skips this log.
  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", parameters->programName.c_str());
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
  // The check across options runs only when every word was accepted, so it need not expect
  // half-filled values.
  if (parseError) return 1;
  return _validate_params(parameters);
}

uint32 _get_hex_arg(const char* text, char** end) { return _get_digits_arg(text, end, kHexDigits, 16); }

uint32 _get_int_arg(const char* text, char** end) { return _get_digits_arg(text, end, kDecDigits, 10); }

int _validate_params(Parameters*) { return 0; }

void _display_app_version(CLI_Display& display) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s (%s)", kProgramWord, kVersionText);
}

void _display_copyright(CLI_Display& display) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", kNoticeText);
}

// Builds the text from the tables in reading order, with the two lines that name the program and
// the default server written between them. extended has an effect only together with full.
void _display_usage(bool extended, bool full) {
  _write_lines(kShortUsageHead);
  std::fprintf(stderr, "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n", kProgramWord);
  _write_lines(kShortUsageTail);
  if (!full) return;
  _write_lines(kFullUsage);
  if (extended) {
    _write_lines(kExtendedUsageHead);
    // The empty string padded to 32 columns indents this line like the continuation rows of the
    // tables around it.
    std::fprintf(stderr, "%32sDefault: %s\n", "", _host_and_port(UPDATER_DEFAULT_SERVER_URL).c_str());
    _write_lines(kExtendedUsageTail);
  }
  _write_lines(kSamplesUsage);
}
