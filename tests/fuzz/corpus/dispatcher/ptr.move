{"t":"ptr.move","dx":10,"dy":-5.5}
