"""Model tree nodes for the tests that build trees by hand."""


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def binop(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right}
