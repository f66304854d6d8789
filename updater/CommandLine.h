// The command line: the parsed parameters, the option table and its handlers, and the
// version, notice and usage texts.
#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include <string>

#include "CLI_Display.h"
#include "SimpleOpt.h"
#include "qDiscovery.h"
#include "qTypes.h"

// Command bits; several may be set at once.
enum COMMANDS : uint32 {
  CMD_DISCOVER = 0x1,            // -D
  CMD_UPDATE = 0x2,              // -U
  CMD_BUILDS = 0x4,              // -B
  CMD_GET = 0x8,                 // -G
  CMD_INFO = 0x10,               // -I: accepted, nothing acts on it
  CMD_CHECK = 0x20,              // -C: accepted, nothing acts on it
  CMD_FINGERPRINT = 0x40,        // -N
  CMD_Z = 0x80,                  // -Z: accepted, nothing acts on it
  CMD_LOCAL_BUILDS = 0x200,      // -L
  CMD_HELP = 0x80000000,         // -h, -H, --help
  CMD_ANY_COMMAND = 0x7FFFFFFF,  // every bit but help
};

class CommandsClass {
 public:
  // ORs bits in; true when any bit is set afterwards.
  bool Set(COMMANDS command);
  // True when bits and mask share a bit.
  bool IsSet(COMMANDS mask) const;

  uint32 bits = 0;
};

// The parsed command line; the defaults are assigned by _get_params.
struct Parameters {
  CommandsClass commands;
  uint32 serial;
  uint32 routerSerial;
  linkType transport;
  bool transportGiven;
  std::string serialPort;
  uint32 baud;
  uint8 moduleAddress;
  std::string vraxFile;
  std::string logMessage;
  std::string build;
  bool echoBytes;
  std::string serverUrl;
  bool flagN;
  std::string storeDir;
  std::string programName;
  std::string logFile;
  bool override;
  bool ueiBytes;
  uint32 logMask;
  bool extendedUsage;
  bool help;
};

// Row ids of g_rgOptions.
enum { OPT_HELP = 0, OPT_COMMAND = 1, OPT_OPTION = 2 };

// The option table, ended by a row of id -1.
extern const CSimpleOpt::SOption g_rgOptions[];

// Fills parameters from the command line. Returns 0, or 1 when a handler reported a
// bad value or the parser refused a word (an unknown or ambiguous switch, a missing
// value, a value given to a switch that takes none); each error line has been shown.
// Stops at the first help switch and returns 0 then. Words that are not switches are
// ignored.
int _get_params(CLI_Display& display, int argc, char** argv, Parameters* parameters);

// Base-16 value of text when every character is a hexadecimal digit (the empty text
// gives 0), cut to its low 32 bits; *end then points past the text. Otherwise 0 with
// *end untouched. A NULL end or text gives 0.
uint32 _get_hex_arg(const char* text, char** end);

// The same with the decimal digits and base 10.
uint32 _get_int_arg(const char* text, char** end);

// Hook for checks across options; accepts every parameter set and returns 0.
int _validate_params(Parameters* parameters);

// The info line "Updater (Version: ...)".
void _display_app_version(CLI_Display& display);

// The notice info line.
void _display_copyright(CLI_Display& display);

// Writes straight to standard error: the short text; when full, the full text, the
// extended text when extended too, and the samples text.
void _display_usage(bool extended, bool full);

#endif
