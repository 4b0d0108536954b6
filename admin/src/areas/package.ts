// The package page with review, publishing, previews and links.
import '../screens/review';
import '../screens/preview/register';
export { Package } from '../screens/package/Package';
