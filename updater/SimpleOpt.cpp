/*
 * Walks an argument vector in place and yields one option entry for each call of Next. The slots
 * before nextOption are consumed, those from nextOption up to lastArg are still to be read, and
 * those from lastArg on hold plain words already moved back. Next scans for a word that
 * LookupOption accepts, shuffles the skipped words to the end and then takes a value if the row
 * needs one. A clumped word is handed out letter by letter through NextClumped before the scan
 * goes on.
 */
#include "SimpleOpt.h"

#include <new>

template <class SOCHAR>
CSimpleOptTempl<SOCHAR>::CSimpleOptTempl(int argc, SOCHAR** argv, const SOption* table, int flags) {
  // Init's result is dropped here; Next makes the same buffer check, so a failed allocation ends
  // parsing at once.
  Init(argc, argv, table, flags);
}

template <class SOCHAR>
CSimpleOptTempl<SOCHAR>::~CSimpleOptTempl() {
  delete[] shuffleBuffer;
}

template <class SOCHAR>
bool CSimpleOptTempl<SOCHAR>::Init(int argc, SOCHAR** argv, const SOption* table, int flags) {
  this->table = table;
  this->flags = flags;
  this->argc = argc < 0 ? 0 : argc;
  this->argv = argv;
  lastArg = this->argc;
  nextOption = HasFlag(FlagParseArgv0) ? 0 : 1;
  optionIndex = 0;
  ResetEntry();
  clump = nullptr;
  shortText[0] = static_cast<SOCHAR>('-');
  shortText[1] = static_cast<SOCHAR>('?');
  shortText[2] = 0;
  // Init may run again on the same object. The pointer is cleared because a vector of 50 words or
  // fewer allocates nothing, and the destructor would otherwise free the old buffer twice.
  delete[] shuffleBuffer;
  shuffleBuffer = nullptr;
  if (this->argc > kStackShuffle) {
    shuffleBuffer = new (std::nothrow) SOCHAR*[this->argc];
    return shuffleBuffer != nullptr;
  }
  return true;
}

template <class SOCHAR>
void CSimpleOptTempl<SOCHAR>::ResetEntry() {
  optionId = -1;
  optionText = nullptr;
  optionArg = nullptr;
  lastError = ErrNone;
}

template <class SOCHAR>
bool CSimpleOptTempl<SOCHAR>::Next() {
  if (argc > kStackShuffle && !shuffleBuffer) return false;

  // Letters left over from a clumped word come before the next word. Under FlagNoErrors unknown
  // letters are passed over, and if none is left that matches, the scan below goes on.
  if (clump && *clump) {
    bool ok = NextClumped();
    while (!ok && *clump && HasFlag(FlagNoErrors)) ok = NextClumped();
    if (ok || !HasFlag(FlagNoErrors)) return true;
  }

  clump = nullptr;
  optionIndex = nextOption;
  ResetEntry();

  int row = -1;
  int found = ErrNoMatch;
  bool errorEntry = false;
  int idx = optionIndex;
  for (; idx < lastArg; ++idx) {
    SOCHAR* word = argv[idx];
    const SOCHAR first = PrepareArg(word);
    SOCHAR* equals = nullptr;
    optionArg = nullptr;
    if (word[0] == '-') {
      equals = FindEquals(word);
      // The word is cut at "=" so that the lookup sees the name alone: "--out=x" is looked up as
      // "--out" with the value "x". A word that turns out to be plain gets its "=" back below.
      if (equals) {
        *equals = 0;
        optionArg = equals + 1;
      }
    }
    found = LookupOption(word);
    if (found >= 0) {
      row = found;
      break;
    }
    if (!optionArg && word[0] == '-' && word[1] && word[1] != '-' && word[2]) {
      if (HasFlag(FlagJoined)) {
        shortText[1] = word[1];
        const int single = LookupOption(shortText);
        if (single >= 0 && (table[single].nArgType == ArgJoined || table[single].nArgType == ArgOptional)) {
          row = single;
          optionArg = word + 2;
          break;
        }
      }
      if (HasFlag(FlagClump)) {
        clump = word + 1;
        ++nextOption;
        // The skipped words move back, which puts the clumped word at optionIndex, just before the
        // advanced nextOption. The recursive call then enters the clump branch at the top.
        if (idx > optionIndex) ShuffleArg(optionIndex, idx - optionIndex);
        return Next();
      }
    }
    if (!HasFlag(FlagNoErrors) && first == '-') {
      optionText = word;
      errorEntry = true;
      break;
    }
    // Not an option: put the word back as it was and look further.
    word[0] = first;
    if (equals) *equals = static_cast<SOCHAR>('=');
    optionArg = nullptr;
  }

  // Nothing but plain words was left. Moving them back brings lastArg down to nextOption, so a
  // further call finds an empty range and returns false again.
  if (row < 0 && !errorEntry) {
    if (idx > optionIndex) ShuffleArg(optionIndex, idx - optionIndex);
    return false;
  }

  ++nextOption;
  if (row < 0) {
    lastError = found;
  } else {
    optionId = table[row].nId;
    optionText = table[row].pszArg;
    const int kind = table[row].nArgType;
    if (kind == ArgNone && optionArg) {
      lastError = ErrValueRefused;
    } else if (kind == ArgRequired && optionArg && HasFlag(FlagPedantic)) {
      lastError = ErrValueEquals;
    } else if (kind == ArgJoined && !optionArg) {
      lastError = ErrValueMissing;
    }
  }

  // This must come before the value is taken, as it brings the word after the option to
  // nextOption. With "prog a -d 5" the vector becomes "prog -d 5 a", and MultiArg then finds "5".
  if (idx > optionIndex) ShuffleArg(optionIndex, idx - optionIndex);

  if (row >= 0 && table[row].nArgType == ArgRequired && !optionArg && lastError == ErrNone) {
    SOCHAR** value = MultiArg(1);
    if (value) optionArg = *value;
  }
  return true;
}

template <class SOCHAR>
bool CSimpleOptTempl<SOCHAR>::NextClumped() {
  shortText[1] = *clump++;
  ResetEntry();

  const int saved = flags;
  // Only a whole match counts for a single letter. Replacing the flags also turns case folding off
  // for this lookup, so they are put back straight after it.
  flags = FlagExact;
  const int row = LookupOption(shortText);
  flags = saved;

  if (row < 0) {
    optionText = shortText;
    lastError = row;
    return false;
  }
  optionText = table[row].pszArg;
  const int kind = table[row].nArgType;
  if (kind == ArgNone) {
    optionId = table[row].nId;
    return true;
  }
  // The rest of the word is the value, which ends the clump: in "-ab12", with b of this kind, "12"
  // goes to b.
  if (kind == ArgJoined && *clump) {
    optionId = table[row].nId;
    optionArg = clump;
    clump = nullptr;
    return true;
  }
  lastError = ErrValueMissing;
  return true;
}

template <class SOCHAR>
SOCHAR** CSimpleOptTempl<SOCHAR>::MultiArg(int count) {
  if (count < 0 || nextOption + count > lastArg) {
    lastError = ErrValueMissing;
    return nullptr;
  }
  SOCHAR** values = &argv[nextOption];
  if (!HasFlag(FlagNoErrors)) {
    for (int i = 0; i < count; ++i) {
      if (values[i][0] == '-') {
        lastError = ErrValueIsOption;
        return nullptr;
      }
    }
  }
  // Reached only when every check has passed, so a failed call consumes nothing and the words are
  // read again as ordinary entries.
  nextOption += count;
  return values;
}

template <class SOCHAR>
int CSimpleOptTempl<SOCHAR>::LookupOption(const SOCHAR* word) const {
  int best = -1;
  int bestLen = 0;
  int runnerUp = 0;
  for (int i = 0; table && table[i].nId >= 0; ++i) {
    const int len = CalcMatch(table[i].pszArg, word);
    // A whole match wins at once, whatever prefixes were seen before it. Otherwise two rows with
    // the same best length are ambiguous: "--he" scores 2 against both "--help" and "--hello".
    if (len == -1) return i;
    if (len > 0 && len >= bestLen) {
      runnerUp = bestLen;
      bestLen = len;
      best = i;
    }
  }
  if (best < 0 || HasFlag(FlagExact)) return ErrNoMatch;
  if (runnerUp == bestLen) return ErrAmbiguous;
  return best;
}

template <class SOCHAR>
int CSimpleOptTempl<SOCHAR>::CalcMatch(const SOCHAR* rowText, const SOCHAR* word) const {
  // The result is -1 for a whole match, 0 for none, and otherwise the number of characters matched
  // after the dashes, when the word is a proper prefix of the row.
  if (!rowText || !word) return 0;

  int caseFlag = FlagCaseLong;
  if (rowText[0] != '-') {
    caseFlag = FlagCaseWord;
  } else if (rowText[1] != 0 && rowText[2] == 0) {
    caseFlag = FlagCaseShort;
  }

  while (*rowText == '-' && *word == '-') {
    ++rowText;
    ++word;
  }
  // Different dash counts never match: "-h" is not a prefix of "--help".
  if (*rowText == '-' || *word == '-') return 0;

  int count = 0;
  while (*rowText && IsEqual(*rowText, *word, caseFlag)) {
    ++rowText;
    ++word;
    ++count;
  }
  if (!*rowText) return *word ? 0 : -1;
  if (!*word) return count;
  return 0;
}

template <class SOCHAR>
bool CSimpleOptTempl<SOCHAR>::IsEqual(SOCHAR a, SOCHAR b, int caseFlag) const {
  if (HasFlag(caseFlag)) {
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
  }
  return a == b;
}

template <class SOCHAR>
SOCHAR* CSimpleOptTempl<SOCHAR>::FindEquals(SOCHAR* word) {
  for (; *word; ++word) {
    if (*word == '=') return word;
  }
  return nullptr;
}

template <class SOCHAR>
void CSimpleOptTempl<SOCHAR>::ShuffleArg(int start, int count) {
  // The local array is large enough because Next does not get this far with more than 50 words
  // unless shuffleBuffer exists.
  SOCHAR* local[kStackShuffle];
  SOCHAR** saved = shuffleBuffer ? shuffleBuffer : local;
  // The tail runs to argc, not lastArg, so words moved earlier stay ahead of the ones moved now
  // and plain words keep their order.
  const int tail = argc - start - count;
  Copy(saved, &argv[start], count);
  Copy(&argv[start], &argv[start + count], tail);
  Copy(&argv[start + tail], saved, count);
  lastArg -= count;
}

template <class SOCHAR>
void CSimpleOptTempl<SOCHAR>::Copy(SOCHAR** dst, SOCHAR** src, int count) {
  // Forward copy: the one overlapping use moves words towards the front.
  for (int i = 0; i < count; ++i) dst[i] = src[i];
}

// The member bodies are visible only in this source, so another character type needs its own
// instantiation here.
template class CSimpleOptTempl<char>;
