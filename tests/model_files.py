"""Model and data texts written to files, as the solve entry points read them."""


def model_files(tmp_path, model, data=""):
    """(model path, data path or None) as texts; no data file for empty data."""
    mod = tmp_path / "m.mod"
    mod.write_text(model, encoding="utf-8")
    if not data:
        return str(mod), None
    dat = tmp_path / "m.dat"
    dat.write_text(data, encoding="utf-8")
    return str(mod), str(dat)
