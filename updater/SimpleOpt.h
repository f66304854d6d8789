// Command-line option parser. Walks an argument vector against a table of option rows
// and hands out one entry at a time: the row's id, its text, its value and an error
// code. Matches whole option texts and unambiguous prefixes, takes values after "=" or
// from the next word, can split clumped single-letter switches, and moves the words
// that are not options behind the options in the vector.
//
// The vector is changed in place (word order, and a NUL written over the "=" of a
// matched word), so it must stay alive and writable while the parser is used.
// The parser never prints: every problem is an entry with a non-zero LastError().
#ifndef SIMPLEOPT_H
#define SIMPLEOPT_H

template <class SOCHAR>
class CSimpleOptTempl {
 public:
  // One row of the option table. A negative id ends the table.
  struct SOption {
    int nId;
    const SOCHAR* pszArg;  // the option text: "-d", "--help", or a word without a dash
    int nArgType;          // one of ArgKind
  };

  enum ArgKind {
    ArgNone = 0,      // no value; a value given with "=" is an error
    ArgRequired = 1,  // the text after "=", else the next word
    ArgJoined = 2,    // required in the same word: after "=", or joined under FlagJoined
    ArgOptional = 3,  // optional, in the same word
    ArgMulti = 4,     // several values, taken by the caller with MultiArg
  };

  enum Flag {
    FlagExact = 0x1,   // prefixes select no row
    FlagJoined = 0x4,  // -d12 for a single-letter row of kind 2 or 3
    FlagClump = 0x8,   // -abc that matches no row reads as -a -b -c
    FlagParseArgv0 = 0x10,
    FlagNoErrors = 0x20,    // unknown dash words are plain words; values may begin with "-"
    FlagPedantic = 0x40,    // "=" given to a kind-1 row is an error
    FlagCaseShort = 0x100,  // A-Z fold for rows of a dash and one character
    FlagCaseLong = 0x200,   // ... for two dashes, or one dash and a longer text
    FlagCaseWord = 0x400,   // ... for rows without a leading dash
  };

  enum Error {
    ErrNone = 0,
    ErrNoMatch = -1,        // the word matches no row
    ErrAmbiguous = -2,      // prefix of two or more rows by the same best length
    ErrValueRefused = -3,   // a value given to a row that takes none
    ErrValueEquals = -4,    // pedantic: "=" value to a kind-1 row
    ErrValueMissing = -5,   // a required value is missing
    ErrValueIsOption = -6,  // the word that would be the value begins with "-"
  };

  // Runs Init(). When its buffer cannot be allocated, Next() returns false at once.
  CSimpleOptTempl(int argc, SOCHAR** argv, const SOption* table, int flags = 0);
  ~CSimpleOptTempl();
  CSimpleOptTempl(const CSimpleOptTempl&) = delete;
  CSimpleOptTempl& operator=(const CSimpleOptTempl&) = delete;

  // Restarts parsing over a vector. False only when the shuffle buffer of a vector of
  // more than 50 words cannot be allocated; the parser must not be used then.
  bool Init(int argc, SOCHAR** argv, const SOption* table, int flags = 0);

  // True with the next entry, false when the vector is exhausted. After false the
  // vector holds the options (with their values) first and the other words last.
  bool Next();

  int LastError() const { return lastError; }
  int OptionId() const { return optionId; }
  const SOCHAR* OptionText() const { return optionText; }
  SOCHAR* OptionArg() const { return optionArg; }

  // The next count words as values, advancing past them; NULL with LastError() -5
  // (not enough words) or -6 (one begins with "-", unless FlagNoErrors).
  SOCHAR** MultiArg(int count);

 private:
  static constexpr int kStackShuffle = 50;

  bool NextClumped();
  int LookupOption(const SOCHAR* word) const;
  int CalcMatch(const SOCHAR* rowText, const SOCHAR* word) const;
  bool IsEqual(SOCHAR a, SOCHAR b, int caseFlag) const;
  static SOCHAR* FindEquals(SOCHAR* word);
  void ShuffleArg(int start, int count);
  bool HasFlag(int flag) const { return (flags & flag) == flag; }
  static SOCHAR PrepareArg(SOCHAR* word) { return word[0]; }
  static void Copy(SOCHAR** dst, SOCHAR** src, int count);
  void ResetEntry();

  const SOption* table = nullptr;
  int flags = 0;
  int optionIndex = 0;
  int optionId = -1;
  int nextOption = 1;
  int lastArg = 0;
  int argc = 0;
  SOCHAR** argv = nullptr;
  const SOCHAR* optionText = nullptr;
  SOCHAR* optionArg = nullptr;
  SOCHAR* clump = nullptr;
  SOCHAR shortText[3] = {};
  int lastError = 0;
  SOCHAR** shuffleBuffer = nullptr;
};

extern template class CSimpleOptTempl<char>;

typedef CSimpleOptTempl<char> CSimpleOpt;

#endif
