# The text manuals of the MSI: after the title, no hyphenation and no
# line break after a hyphen, so that no command or option is split
# across two lines.
/^\.TH /a\
.nh\
.cflags 0 -\(hy
