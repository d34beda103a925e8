"""A command line as words: walked option by option, rebuilt, and with its paths made
absolute, so that a journal's command line runs again from any directory."""

import os

RESULT_FILES = ("--junit", "--html", "--summary")  # what a run, report and resume write
# The options whose values are paths, kept absolute in the journal so that resume works from
# any directory.
PATH_OPTIONS = ("--fleet", "--out") + RESULT_FILES


def walk(argv, takes, joined=True):
    """(option, value, whether given as one word) for each option of `argv`, and (None, word,
    False) for each word that is none: an option that `takes` a value has the next word
    (None where the line ends first), or with `joined` the value after its "=" (--out=DIR);
    any other option has None."""
    words = iter(argv)
    for word in words:
        name, equals, value = word.partition("=")
        if joined and equals and name in takes:
            yield name, value, True
        elif word in takes:
            yield word, next(words, None), False
        elif word.startswith("-"):
            yield word, None, False
        else:
            yield None, word, False


def rebuilt(walked):
    """The words of a command line from what `walk` gave of it."""
    words = []
    for name, value, joined in walked:
        if joined:
            words.append(name + "=" + value)
        else:
            words += [word for word in (name, value) if word is not None]
    return words


def absolute(argv, takes):
    """The command line with every path in it absolute: the operands (EXECUTABLE,
    FIXTURE_DIR) and the values of the options that take paths; `takes`: the options that
    take a value."""
    return rebuilt((name, os.path.abspath(value) if value is not None and (
        name is None or name in PATH_OPTIONS) else value, joined)
        for name, value, joined in walk(argv, takes))


def without(argv, names):
    """argv less the options named, with their values."""
    return rebuilt(each for each in walk(argv, names) if each[0] not in names)
