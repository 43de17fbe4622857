#!/usr/bin/env python3
"""The manual pages and the bash completions of both tools follow their --help: every option
that a command's help names is in the manual page and is offered by the completion for that
command, every choice the help lists for an option (A|B|C) and every firmware layout the
tools know is offered as that option's value, and an option that takes a folder completes
folders only.

  docs_follow_help.py BOOTIMAGE BOOTSIM SOURCE_DIR"""
import os
import re
import subprocess
import sys
import tempfile

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[a-z])\b")
CHOICES = re.compile(r"(--[a-z][a-z0-9-]*)[ =]([a-z0-9-]+(?:\|[a-z0-9-]+)+)\b")


def output(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True).stdout


def completes(script, words, cwd):
    """What bash-completion offers for the last of `words` with the tool's completion."""
    program = f'''
        . {BASH_COMPLETION}
        . "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${{#COMP_LINE}}
        "_${{COMP_WORDS[0]}}" "${{COMP_WORDS[0]}}" "${{COMP_WORDS[-1]}}" "${{COMP_WORDS[-2]}}"
        printf '%s\\n' "${{COMPREPLY[@]}}"'''
    run = subprocess.run(["bash", "-c", program, "_", script, *words], cwd=cwd,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return set(run.stdout.split())


def man_options(page):
    with open(page) as f:
        text = re.sub(r"\\f[BIRP]", "", f.read()).replace("\\-", "-")
    return set(OPTION.findall(text))


class Tool:
    def __init__(self, name, program, source):
        self.name, self.program = name, os.path.abspath(program)
        source = os.path.abspath(source)
        folder = "tools/bootimage" if name == "bootimage" else "host/bootsim"
        self.man = os.path.join(source, folder, f"{name}.1")
        self.completion = os.path.join(source, "tools", "completion", f"{name}.bash")


def commands_of(tool):
    """(words before the options, the help text) per command."""
    if tool.name == "bootsim":
        return [(["bootsim", "x.efi"], output(tool.program, "--help"))]
    main = output(tool.program, "--help")
    names = re.findall(r"^  ([a-z]+)  ", main.split("commands:")[1], re.M)
    check = output(tool.program, "check", "--help")
    # The options under the heading "check options ...:", up to the blank line.
    shared = check.split("check options")[1].split("\n", 1)[1].split("\n\n")[0]
    out = []
    for name in names:
        text = output(tool.program, name, "--help")
        if "CHECK OPTIONS" in text:
            text += shared
        words = ["bootimage", name] + ([] if name == "pack" else ["x.efi"])
        out.append((words, text))
    return out


def layouts(tool):
    """The firmware layouts the tool knows, from its own refusal of one it does not."""
    words = [tool.program, "x.efi", "--firmware", "nothing"]
    if tool.name == "bootimage":
        words.insert(1, "check")
    said = output(*words)
    listed = said.split("the layouts are ")[1].split(", or give")[0]
    return set(re.findall(r"[a-z0-9]+(?:-[a-z0-9]+)*", listed)) - {"and", "for", "rcar3",
                                                                   "qemu-virt"}


def problems_of(tool, work):
    problems = []
    documented = man_options(tool.man)
    for words, text in commands_of(tool):
        where = " ".join(words[:2])
        options = set(OPTION.findall(text))
        for option in sorted(options - documented):
            problems.append(f"{tool.name}.1 lacks {option} of '{where}'")
        offered = completes(tool.completion, words + ["-"], work)
        for option in sorted(options - offered):
            problems.append(f"the completion of '{where}' does not offer {option}")
        for option, choices in CHOICES.findall(text):
            got = completes(tool.completion, words + [option, ""], work)
            for choice in sorted(set(choices.split("|")) - got):
                problems.append(f"the completion of '{where} {option}' does not offer {choice}")
        if "--firmware" in options:
            got = completes(tool.completion, words + ["--firmware", ""], work)
            for layout in sorted(layouts(tool) - got):
                problems.append(f"the completion of '{where} --firmware' does not offer {layout}")
        if re.search(r"--map DIR\b", text):
            got = completes(tool.completion, words + ["--map", ""], work)
            if got != {"folder"}:
                problems.append(f"the completion of '{where} --map' offers {sorted(got)}, "
                                "not the folders alone")
    return problems


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.path.exists(BASH_COMPLETION):
        print("bash-completion is not installed (scripts/setup installs it)")
        return 77
    bootimage, bootsim, source = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="docs_follow_help.") as work:
        os.mkdir(os.path.join(work, "folder"))
        open(os.path.join(work, "file.efi"), "w").close()
        problems = []
        for tool in (Tool("bootimage", bootimage, source), Tool("bootsim", bootsim, source)):
            problems += problems_of(tool, work)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
