# Writes the manual page IN to OUT with @PROJECT_VERSION@ replaced by
# VERSION (the project's version, named in one place: project() at the top).
file(READ ${IN} page)
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" page "${page}")
file(WRITE ${OUT} "${page}")
