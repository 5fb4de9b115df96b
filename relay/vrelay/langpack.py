"""Language packs in the client's layout, written independently of it: the
extension buffer 1 (extension buffer 2 and the language table), the sequence
string, the translation map (output -> context -> source -> language ->
text) and the alias map (key -> three strings), each pushed in that order so
that a reader takes them in the reverse one."""
from .packet import Writer


def _strings(w, values):
    for v in values:
        w.str(v)
    return w


def write_pack(seq, translations=None, aliases=None, languages=None, extension2=None):
    """extension2: (bytes, {str: {str: {str: bytes}}}) a later writer adds, or None."""
    ext1 = b""
    if languages is not None or extension2 is not None:
        e = Writer()
        if extension2 is not None:
            inner, table = extension2
            ext2 = Writer().str(inner)
            ext2._map(table, lambda v: ext2._map(v, lambda w: ext2._map(w, ext2.str)))
            e.str(ext2.bytes())
        else:
            e.str(b"")
        e.map_of_maps(languages or {})
        ext1 = e.bytes()
    w = Writer().str(ext1).str(seq)
    w._map(translations or {},
           lambda ctx: w._map(ctx, lambda src: w._map(src, w.str_map)))
    w._map(aliases or {}, lambda a: _strings(w, a))
    return w.bytes()
