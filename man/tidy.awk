# Drops the paragraph breaks that scdoc puts where a man page has no
# paragraph (around section headings, before the end of an indented block),
# so that mandoc -T lint finds nothing to warn about. A break that ends an
# indented block moves behind it, where it still separates the next item.
{ line[NR] = $0 }
END {
    do {
        moved = 0
        for (i = 1; i < NR; i++) {
            if (line[i] == ".P" && line[i + 1] == ".RE") {
                line[i] = ".RE"
                line[i + 1] = ".P"
                moved = 1
            }
        }
    } while (moved)
    previous = ""
    for (i = 1; i <= NR; i++) {
        if (line[i] == ".P") {
            next_line = i < NR ? line[i + 1] : ""
            if (previous ~ /^\.(SH|SS|P)( |$)/ || next_line ~ /^\.(SH|SS|P)( |$)/ || next_line == "") {
                continue
            }
        }
        print line[i]
        previous = line[i]
    }
}
