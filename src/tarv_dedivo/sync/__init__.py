"""The meter state syncers, each exposed under its class name.

`meter_metrics.name` holds these names; the meter sync job looks a row's name up
as an attribute of this package. The submodules (`vintor`, `syncer_base`, ...) stay
attributes of the package, as in any package; a name that finds a module finds no syncer.
"""

from tarv_dedivo.sync.brixane import Brixane
from tarv_dedivo.sync.cardenne import Cardenne
from tarv_dedivo.sync.ellisand import Ellisand
from tarv_dedivo.sync.garnock import Garnock
from tarv_dedivo.sync.gorvath import Gorvath
from tarv_dedivo.sync.ivorne import Ivorne
from tarv_dedivo.sync.jastrell import Jastrell
from tarv_dedivo.sync.lorrimax import Lorrimax
from tarv_dedivo.sync.morvale import Morvale
from tarv_dedivo.sync.nuthrax import Nuthrax
from tarv_dedivo.sync.penwarde import Penwarde
from tarv_dedivo.sync.quillane import Quillane
from tarv_dedivo.sync.rostrel import Rostrel
from tarv_dedivo.sync.vardane import Vardane
from tarv_dedivo.sync.vintor import Vintor

